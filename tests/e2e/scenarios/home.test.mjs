// A first start in the real window: the welcome screen, the start button, and after a restart
// the home screen's watched videos and the videos screen's folder with its continue bar and
// a card's thumbnail from the real worker.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const dataDir = mkdtempSync(join(tmpdir(), "quen-e2e-home-"));
const media = mkdtempSync(join(tmpdir(), "quen-e2e-home-media-"));
after(() => {
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(media, { recursive: true, force: true });
});

const EPISODES = ["Ep 10.mp4", "Ep 2.mp4", "Ep 1.mp4"];
const clip = (name) => join(media, name);

function makeClips() {
  for (const name of EPISODES)
    execFileSync("ffmpeg", [
      "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=40",
      "-g", "25", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip(name),
    ]);
}

async function started() {
  const quen = await Quen.start({ env: { QUEN_DATA_DIR: dataDir } });
  await quen.loaded();
  await waitFor(() => quen.markTime("quen:ready"), { what: "quen:ready", timeout: 60000 });
  return quen;
}

const page = (quen, script, ...args) => quen.session.execute(script, ...args);
const settingsFile = () => JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8"));

// Closing from the page takes the program's own exit path, which flushes the history.
async function closeWindow(quen) {
  try {
    await page(quen, "setTimeout(() => window.__QUEN__.window.close(), 200); return 1;").catch(() => {});
    await waitFor(() => existsSync(join(dataDir, "history.json")), { what: "the exit flush" });
  } finally {
    await quen.driver.stop();
    rmSync(quen.dataDir, { recursive: true, force: true });
  }
}

test("a new data folder opens on the welcome screen, and its start button stores home", async () => {
  makeClips();
  const quen = await started();
  try {
    await waitFor(() => page(quen, "return document.querySelector('.welcome') !== null"), { what: "the welcome screen" });
    assert.equal(await page(quen, "return document.querySelectorAll('.welcome .winctl button').length"), 3);
    assert.equal(await page(quen, "return document.querySelectorAll('.welcome .winctl .close').length"), 1);
    // The rest reads the Korean texts: the language pressed in the top strip.
    await page(quen, "[...document.querySelectorAll('.welcome .lang')].find((b) => b.lang === 'ko-KR').click(); return 1");
    await waitFor(() => page(quen, "return document.documentElement.lang === 'ko-KR'"), { what: "the Korean texts" });
    assert.equal(await page(quen, "return document.querySelector('.frame') === null"), true);
    await quen.screenshot("home-welcome");
    await page(quen, "document.querySelector('.welcome .start').click(); return 1");
    await waitFor(() => settingsFile().startMode === "home", { what: "settings.json to hold the start mode" });
    await waitFor(() => page(quen, "return document.querySelector('.frame .home') !== null"), { what: "the home screen" });
    // Watched videos and a folder for the next start.
    const upsert = (item) => quen.invoke("history_upsert", { item });
    const first = await upsert({ url: clip("Ep 2.mp4"), title: "Ep 2", kind: "video", position: 30, duration: 1800 });
    assert.equal(first.error, undefined, JSON.stringify(first));
    await new Promise((done) => setTimeout(done, 20));
    const second = await upsert({ url: clip("Ep 1.mp4"), title: "Ep 1", kind: "video", position: 0, duration: 0 });
    assert.equal(second.error, undefined, JSON.stringify(second));
    const listed = await quen.invoke("history_list", { limit: 10 });
    assert.deepEqual(listed.ok?.map((e) => e.title), ["Ep 1", "Ep 2"], JSON.stringify(listed));
    const folders = await quen.invoke("settings_set", { patch: { folders: [media] } });
    assert.deepEqual(folders.ok?.folders, [media], JSON.stringify(folders));
  } catch (error) {
    await quen.close();
    throw error;
  }
  await closeWindow(quen);
});

test("after a restart the home screen holds the watched videos with the resumable one as hero", async () => {
  const quen = await started();
  try {
    await waitFor(() => page(quen, "return document.querySelector('.home .hero .hero-title')?.textContent ?? null"), {
      what: "the hero",
      timeout: 30000,
    }).then((title) => assert.equal(title, "Ep 2"));
    const cards = await page(quen, "return [...document.querySelectorAll('.home .cards .vtitle')].map((e) => e.textContent)");
    assert.deepEqual(cards, ["Ep 1"]);
    await quen.screenshot("home-restart");

    await page(quen, 'window.__quen.nav.go("videos"); return 1');
    const names = await waitFor(
      async () => {
        const list = await page(quen, "return [...document.querySelectorAll('.videos .rows .row .name')].map((e) => e.textContent)");
        return list.length === 3 ? list : null;
      },
      { what: "the folder's files", timeout: 30000 },
    );
    assert.deepEqual(names, ["Ep 1.mp4", "Ep 2.mp4", "Ep 10.mp4"]);
    const bar = await waitFor(() => page(quen, "return document.querySelector('.videos .continue')?.innerText ?? null"), {
      what: "the continue bar",
    });
    // Ep 1 was opened last and not watched: the bar offers the half-watched Ep 2 after it.
    assert.match(bar.replace(/\s+/g, " "), /다음 화 보기 Ep 2\.mp4 0\/3편 봄/);
    // The card of a generated clip shows the worker's frame.
    const src = await waitFor(
      () => page(quen, "return document.querySelector('.videos .cards img')?.getAttribute('src') ?? null"),
      { what: "a card's thumbnail", timeout: 60000 },
    );
    assert.ok(src.startsWith("data:image/"), src.slice(0, 40));
    await quen.screenshot("home-videos");
  } finally {
    await quen.close();
  }
});
