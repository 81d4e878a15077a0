// The player screen in the real window: a generated clip plays under the page's controls, whose
// play buttons, seek bar and window modes drive the real engine and window.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outputDir, Quen } from "../lib/quen.mjs";
import { makeClip } from "../lib/media.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const media = mkdtempSync(join(tmpdir(), "quen-e2e-screen-"));
const clip = join(media, "a-clip.mkv");
const second = join(media, "b-clip.mkv");
after(() => rmSync(media, { recursive: true, force: true }));

const generate = (path, seconds) => makeClip(path, { size: "640x360", seconds });

let quen;
const page = (script, ...args) => quen.session.execute(script, ...args);
const get = async (name) => (await quen.invoke("mpv_get", { name })).ok;
const box = (selector) =>
  page(
    `const e = document.querySelector(arguments[0]); if (!e) return null;
     const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };`,
    selector,
  );
// The centre of the first control matching the selector that a click there would reach (a
// screen under the player may hold a control of the same label), with the controls kept shown:
// they fade out 2 s after the pointer last moved and then let clicks through to the picture.
const reachable = (selector) =>
  page(
    `return window.__quen.playerUi().then((ui) => {
       ui.hovering = true; ui.miniHover = true; ui.poke();
       for (const e of document.querySelectorAll(arguments[0])) {
         const r = e.getBoundingClientRect();
         const x = r.x + r.width / 2, y = r.y + r.height / 2;
         const hit = r.width > 0 && r.height > 0 ? document.elementFromPoint(x, y) : null;
         if (hit && e.contains(hit)) return { x, y };
       }
       return null;
     })`,
    selector,
  );

// The pointer rests on the control first, as the user's would, and the click comes once the
// control is still what the pointer hits: a busy window may take its time with the crossing.
async function click(selector) {
  let point;
  await waitFor(
    async () => {
      point = await reachable(selector);
      if (!point) return false;
      await quen.session.moveTo(point.x, point.y);
      const again = await reachable(selector);
      return again !== null && again.x === point.x && again.y === point.y;
    },
    { what: `${selector} under the pointer` },
  );
  await quen.session.clickAt(point.x, point.y);
}
const labelled = (label) => `.player [aria-label="${label}"]`;

before(async () => {
  generate(clip, 30);
  generate(second, 6);
  quen = await Quen.start({ args: [clip] });
  await quen.loaded();
  await waitFor(() => page("return performance.getEntriesByName('quen:ready').length > 0"), {
    what: "quen:ready",
    timeout: 30000,
  });
  await waitFor(() => page("return window.__quen.player.ready"), { what: "the player store", timeout: 30000 });
  // The controls are found by their Korean labels.
  await page("return window.__quen.settings.update({ language: 'ko' }).then(() => 1)");
  await waitFor(() => page("return document.documentElement.lang.startsWith('ko')"), { what: "the Korean texts" });
});
after(() => quen?.close());

const playing = (path) =>
  waitFor(
    async () =>
      (await page("const p = window.__quen.player; return p.url === arguments[0] && !p.loading && !p.idle && p.duration > 0", path)) === true,
    { what: `${path} to play`, timeout: 30000 },
  );

// The root window's pixels in a rectangle (the whole screen without one), as RGB triples.
function rootPixels(crop = null) {
  const geometry = crop ? ["-crop", `${crop.width}x${crop.height}+${crop.x}+${crop.y}`, "+repage"] : ["-resize", "64x40!"];
  const raw = execFileSync("sh", ["-c", `import -window root png:- | convert png:- ${geometry.join(" ")} rgb:-`], {
    maxBuffer: 64 << 20,
  });
  const pixels = [];
  for (let i = 0; i + 2 < raw.length; i += 3) pixels.push([raw[i], raw[i + 1], raw[i + 2]]);
  return pixels;
}
const share = (pixels, test) => pixels.filter(test).length / Math.max(1, pixels.length);
// Strongly coloured: the test pattern. Near white: the controls' icons and texts.
const colourful = ([r, g, b]) => Math.max(r, g, b) - Math.min(r, g, b) > 80;
const white = ([r, g, b]) => Math.min(r, g, b) > 225;

test("the test pattern shows under the control row", async () => {
  // Opened from the command line.
  await playing(clip);
  await waitFor(async () => (await box(labelled("일시정지"))) !== null, { what: "the control row" });
  const [at, size] = await page(
    "return Promise.all([window.__QUEN__.window.outer_position(), window.__QUEN__.window.inner_size()])",
  );
  await waitFor(() => share(rootPixels(), colourful) > 0.2, { what: "the test pattern on the root window", timeout: 20000 });
  // The pointer rests on the controls, so they stay: only now, as a crossing event while the
  // window was busy could end an earlier hover. The capture waits for the row's next paint.
  await page("return window.__quen.playerUi().then((ui) => { ui.hovering = true; ui.poke(); return 1; })");
  const row = { x: at.x, y: at.y + size.height - 70, width: size.width, height: 56 };
  let band = [];
  await waitFor(() => share((band = rootPixels(row)), white) > 0.002, {
    what: "white icons in the control row's band",
    timeout: 10000,
  });
  assert.ok(share(band, colourful) > 0.05, "the picture under the control row");
  execFileSync("import", ["-window", "root", join(outputDir(), "e2e-player-screen-root.png")]);
  await page("return window.__quen.playerUi().then((ui) => { ui.hovering = false; ui.poke(); return 1; })");
});

test("the control row's and the centre's play buttons toggle the engine's pause", async () => {
  await click('.row [aria-label="일시정지"]');
  await waitFor(async () => (await get("pause")) === true, { what: "the engine to pause" });
  await click('.center [aria-label="재생"]');
  await waitFor(async () => (await get("pause")) === false, { what: "the engine to play again" });
});

test("a click at half the seek bar lands near half the duration", async () => {
  await click('.player [role="slider"][aria-label="재생 위치"]');
  await waitFor(
    async () => {
      const at = await get("time-pos");
      return at > 13 && at < 18;
    },
    { what: "time-pos near 15 s" },
  );
});

test("the picture panel's controls reach the engine, and its reset takes them back", async () => {
  await quen.session.pressKey("v");
  const panel = '[aria-label="화면 조정"][data-panel]';
  await waitFor(async () => (await box(panel)) !== null, { what: "the picture panel" });
  const within = (label) => `${panel} [aria-label="${label}"]`;
  await click(within("좌우 뒤집기"));
  await waitFor(async () => ((await get("vf")) ?? []).some((f) => f.label === "quenhflip"), { what: '"@quenhflip" in vf' });
  await click(within("90° 회전"));
  await waitFor(async () => (await get("video-rotate")) === 90, { what: "video-rotate 90" });
  const aspect = await page(
    `const b = [...document.querySelectorAll(arguments[0] + ' [role="radio"]')].find((e) => e.textContent.trim() === "4:3");
     const r = b.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`,
    panel,
  );
  await quen.session.clickAt(aspect.x, aspect.y);
  await waitFor(async () => Math.abs((await get("video-aspect-override")) - 4 / 3) < 0.01, { what: "the 4:3 aspect" });
  const brightness = await box(`${panel} [role="slider"][aria-label="밝기"]`);
  await quen.session.clickAt(brightness.x + brightness.width * 0.75, brightness.y + brightness.height / 2);
  await waitFor(async () => (await get("brightness")) > 40, { what: "the brightness raised" });
  await click(within("화면 조정 초기화"));
  await waitFor(
    async () =>
      (await get("video-rotate")) === 0 && (await get("brightness")) === 0 &&
      !((await get("vf")) ?? []).some((f) => f.label === "quenhflip"),
    { what: "the picture back to its defaults" },
  );
  await click(within("닫기"));
  await waitFor(async () => (await box(panel)) === null, { what: "the picture panel to close" });
});

const win = (name, args) => page(`return window.__QUEN__.window[arguments[0]](arguments[1])`, name, args ?? {});

test("the mini button makes a small window in the work area's corner, and restore brings its size back", async () => {
  const before = await win("inner_size");
  await click('.player [aria-label="미니 플레이어"]');
  await waitFor(async () => (await win("inner_size")).width < 600, { what: "the mini window", timeout: 20000 });
  const monitor = await win("current_monitor");
  const area = monitor.workArea;
  await waitFor(
    async () => {
      const at = await win("outer_position");
      const size = await win("inner_size");
      return Math.abs(area.position.x + area.size.width - (at.x + size.width) - 32) <= 40 &&
        Math.abs(area.position.y + area.size.height - (at.y + size.height) - 32) <= 60;
    },
    { what: "the mini window in the corner", timeout: 20000 },
  );
  assert.equal(await win("is_always_on_top"), true);
  await click('[aria-label="미니 플레이어"] [aria-label="원래 크기로"]');
  let last;
  await waitFor(async () => {
    const size = (last = await win("inner_size"));
    return size.width === before.width && size.height === before.height;
  }, { what: "the window's size back", timeout: 20000 }).catch((error) => {
    throw new Error(`${error.message} (${JSON.stringify(before)} before, ${JSON.stringify(last)} now, at ${JSON.stringify(area)})`);
  });
  assert.equal(await win("is_always_on_top"), false);
});

test("full screen and back", async () => {
  await click('.player [aria-label="전체 화면"]');
  await waitFor(() => win("is_fullscreen"), { what: "full screen", timeout: 20000 });
  await click('.player [aria-label="전체 화면 끝내기"]');
  await waitFor(async () => (await win("is_fullscreen")) === false, { what: "full screen to end", timeout: 20000 });
});

test("the next-file button opens the folder's next file", async () => {
  await click('.player [aria-label="다음 파일"]');
  await playing(second);
});

test("the end-of-file countdown opens the folder's next file", async () => {
  await page("return window.__quen.openFiles([arguments[0]]).then(() => 1)", clip);
  await playing(clip);
  await page("window.__quen.player.seekTo(window.__quen.player.duration - 0.5); return 1;");
  await waitFor(async () => (await box('[data-testid="next-seconds"]')) !== null, { what: "the next-episode card", timeout: 20000 });
  await playing(second);
});
