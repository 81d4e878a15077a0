// The real window: the page boots, reveals the window, and a settings change made on the page
// reaches settings.json; screenshots of every theme and language go to the test output.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor } from "../lib/webdriver.mjs";
import { Quen } from "../lib/quen.mjs";

const THEMES = ["midnight", "graphite", "ocean", "latte", "mist", "plum", "sage"];
const LANGUAGES = ["ko", "en", "ja", "zh"];

let quen;
before(async () => {
  quen = await Quen.start();
  await quen.loaded();
});
after(() => quen?.close());

const mark = (name) =>
  quen.session.execute("return performance.getEntriesByName(arguments[0]).map((m) => m.startTime)", name);

// The page's own settings store, through its inspection handle.
const update = (patch) => quen.session.execute("return window.__quen.settings.update(arguments[0])", patch);

// Two frames later the window shows what the page just changed.
const painted = () =>
  quen.session.execute("return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))");

const stored = () => JSON.parse(readFileSync(join(quen.dataDir, "settings.json"), "utf8"));

test("the page boots and reveals the window", async () => {
  await waitFor(async () => (await mark("quen:ready")).length === 1, { what: "quen:ready" });
  const [shown] = await mark("quen:shown");
  const [home] = await mark("quen:home");
  assert.ok(home <= shown, `quen:home at ${home} ms, quen:shown at ${shown} ms`);
  console.log(`page load to quen:shown (ms): ${shown.toFixed(1)}`);
  await quen.revealed();
});

test("a settings change made on the page is in settings.json", async () => {
  await update({ theme: "ocean", volume: 80 });
  await waitFor(() => stored().theme === "ocean", { what: "settings.json to hold the theme" });
  assert.equal(stored().volume, 80);
  assert.equal(await quen.session.execute("return document.documentElement.dataset.theme"), "ocean");
});

test("every theme and language is painted", async () => {
  await update({ startMode: "home" });
  await quen.session.execute('window.__quen.nav.go("home")');
  await waitFor(async () => (await quen.session.execute("return document.querySelector('.frame') !== null")) === true, {
    what: "the frame",
  });
  for (const theme of THEMES) {
    await update({ theme });
    await waitFor(async () => (await quen.session.execute("return document.documentElement.dataset.theme")) === theme);
    await painted();
    await quen.screenshot(`page-theme-${theme}`);
  }
  const tags = { ko: "ko-KR", en: "en-US", ja: "ja-JP", zh: "zh-CN" };
  for (const language of LANGUAGES) {
    await update({ language });
    await waitFor(async () => (await quen.session.execute("return document.documentElement.lang")) === tags[language]);
    await painted();
    await quen.screenshot(`page-language-${language}`);
  }
  assert.equal(stored().language, "zh");
});
