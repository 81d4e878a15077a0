// Opening from the command line in the real window: a generated clip given to the program plays,
// the player view opens, and the history keeps it across a restart.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const media = mkdtempSync(join(tmpdir(), "quen-e2e-open-media-"));
const dataDir = mkdtempSync(join(tmpdir(), "quen-e2e-open-"));
const clip = join(media, "clip one.mkv");
after(() => {
  rmSync(media, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
});

function generate(path, seconds) {
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=320x240:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-g", "25", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", path,
  ]);
}

before(() => {
  generate(clip, 20);
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "settings.json"), JSON.stringify({ startMode: "home" }));
});

async function start(args) {
  const q = await Quen.start({ args, env: { QUEN_DATA_DIR: dataDir } });
  await q.loaded();
  return q;
}

async function closeFromPage(q) {
  try {
    await q.session.execute("setTimeout(() => window.__QUEN__.window.close(), 200); return 1;").catch(() => {});
    await waitFor(() => existsSync(join(dataDir, "history.json")), { what: "the exit flush" });
  } finally {
    await q.driver.stop();
    rmSync(q.dataDir, { recursive: true, force: true });
  }
}

let quen = null;

test("a clip on the command line plays and opens the player view", async () => {
  quen = await start([clip]);
  const page = (script) => quen.session.execute(script);
  await waitFor(() => page("return performance.getEntriesByName('quen:file-loaded').length > 0"), {
    what: '"file-loaded" on the page',
    timeout: 60000,
  });
  assert.equal(await page("return window.__quen.nav.view"), "home");
  await waitFor(() => page("return window.__quen.nav.playerOpen"), { what: "the player view" });
  const state = await page(
    "const p = window.__quen.player; return { url: p.url, kind: p.kind, loading: p.loading, error: p.error };",
  );
  assert.deepEqual(state, { url: clip, kind: "video", loading: false, error: null });
  assert.equal((await quen.invoke("mpv_get", { name: "path" })).ok, clip);
  await quen.screenshot("e2e-open-command-line");
});

test("after closing from the page the history holds the clip across a restart", async () => {
  await closeFromPage(quen);
  quen = await start([]);
  await waitFor(() => quen.session.execute("return performance.getEntriesByName('quen:ready').length > 0"), {
    what: "quen:ready",
    timeout: 30000,
  });
  const list = (await quen.invoke("history_list", { limit: 10 })).ok;
  assert.ok(Array.isArray(list) && list.some((entry) => entry.url === clip), JSON.stringify(list));
  assert.equal(await quen.session.execute("return window.__quen.nav.playerOpen"), false);
  await closeFromPage(quen);
  quen = null;
});

after(async () => {
  if (quen) await closeFromPage(quen).catch(() => {});
});
