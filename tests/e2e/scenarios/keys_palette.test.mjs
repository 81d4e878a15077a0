// The keyboard, the command palette and the context menu in the real window: a clip given on the
// command line pauses on Space and seeks on ArrowRight, Ctrl+K shows the palette over the player,
// and a right-click opens the page's 248 px menu inside the window.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const CONTROL = "\uE009";
const ARROW_RIGHT = "\uE014";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";

const media = mkdtempSync(join(tmpdir(), "quen-e2e-keys-"));
const clip = join(media, "keys-clip.mkv");
after(() => rmSync(media, { recursive: true, force: true }));

let quen;
const page = (script, ...args) => quen.session.execute(script, ...args);
const get = async (name) => (await quen.invoke("mpv_get", { name })).ok;
const blur = () => page("document.activeElement?.blur(); return 1;");

before(async () => {
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=30",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
    "-g", "25", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", clip,
  ]);
  quen = await Quen.start({ args: [clip] });
  await quen.loaded();
  await waitFor(() => page("return performance.getEntriesByName('quen:ready').length > 0"), { what: "quen:ready", timeout: 30000 });
  await page("return window.__quen.settings.update({ language: 'ko' }).then(() => 1)");
  await waitFor(() => page("return document.documentElement.lang.startsWith('ko')"), { what: "the Korean texts" });
  await waitFor(
    () => page("const p = window.__quen.player; return p.url === arguments[0] && !p.loading && !p.idle && p.duration > 0", clip),
    { what: "the clip to play", timeout: 30000 },
  );
});
after(() => quen?.close());

test("Space pauses and plays the engine", async () => {
  await blur();
  await quen.session.pressKey(" ");
  await waitFor(async () => (await get("pause")) === true, { what: "the engine to pause" });
  await quen.session.pressKey(" ");
  await waitFor(async () => (await get("pause")) === false, { what: "the engine to play again" });
});

test("ArrowRight moves time-pos by the seek step", async () => {
  await quen.session.pressKey(" ");
  await waitFor(async () => (await get("pause")) === true, { what: "the engine to pause" });
  const step = await page("return window.__quen.settings.value.seekStep");
  const from = await get("time-pos");
  await blur();
  await quen.session.pressKey(ARROW_RIGHT);
  await waitFor(
    async () => {
      const at = await get("time-pos");
      return Math.abs(at - (from + step)) < 1.5;
    },
    { what: `time-pos ${from} + ${step}` },
  );
});

test("Ctrl+K shows the palette over the player; ㅇㅅ lists 영상 first and Enter goes there", async () => {
  await quen.session.pressChord(CONTROL, "k");
  await waitFor(() => page("return document.querySelector('[role=dialog][aria-label=\"빠른 명령\"]') !== null"), {
    what: "the palette",
  });
  const over = await page(`
    const d = document.querySelector('[role=dialog][aria-label="빠른 명령"]').getBoundingClientRect();
    const hit = document.elementFromPoint(d.x + d.width / 2, d.y + 20);
    return { shown: d.width > 0 && d.height > 0, top: !!hit?.closest('[role=dialog]'), player: window.__quen.nav.playerOpen };`);
  assert.deepEqual(over, { shown: true, top: true, player: true });
  await page(`
    const field = document.querySelector('[role=combobox][aria-label="명령 검색"]');
    field.value = "ㅇㅅ";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    return 1;`);
  await waitFor(() => page("return document.querySelector('#cmdk-0 .title')?.textContent === '영상'"), { what: "영상 first" });
  // The web view's snapshot trails the last paint a little.
  await new Promise((done) => setTimeout(done, 300));
  await quen.screenshot("e2e-keys-palette");
  await quen.session.pressKey(ENTER);
  await waitFor(() => page("return !window.__quen.nav.commandPaletteOpen && window.__quen.nav.view === 'videos'"), {
    what: "the videos screen",
  });
});

test("a right-click opens the 248 px menu inside the window", async () => {
  await page("window.__quen.nav.openPlayer(); return 1;");
  await waitFor(() => page("return document.querySelector('.player') !== null"), { what: "the player screen" });
  const size = await page("return { w: window.innerWidth, h: window.innerHeight }");
  await quen.session.clickAt(size.w - 10, size.h / 2, 2);
  await waitFor(() => page("return document.querySelector('.ctx') !== null"), { what: "the menu" });
  const menu = await page(`
    const r = document.querySelector('.ctx').getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };`);
  assert.equal(menu.width, 248);
  assert.ok(menu.x >= 8 && menu.x + menu.width <= size.w - 8, `inside horizontally: ${JSON.stringify(menu)}`);
  assert.ok(menu.y >= 8 && menu.y + menu.height <= size.h - 8 + 1, `inside vertically: ${JSON.stringify(menu)}`);
  assert.ok(menu.x + menu.width <= size.w - 10, "opened to the left of the pointer");
  await new Promise((done) => setTimeout(done, 300));
  await quen.screenshot("e2e-keys-menu");
  await quen.session.pressKey(ESCAPE);
  await waitFor(() => page("return document.querySelector('.ctx') === null"), { what: "the menu to close" });
});
