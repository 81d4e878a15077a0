// The player screen in the real window: a generated clip plays under the page's controls, whose
// play buttons, seek bar and window modes drive the real engine and window.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outputDir, Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const media = mkdtempSync(join(tmpdir(), "quen-e2e-screen-"));
const clip = join(media, "a-clip.mkv");
const second = join(media, "b-clip.mkv");
after(() => rmSync(media, { recursive: true, force: true }));

function generate(path, seconds) {
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=640x360:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-g", "25", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", path,
  ]);
}

let quen;
const page = (script, ...args) => quen.session.execute(script, ...args);
const get = async (name) => (await quen.invoke("mpv_get", { name })).ok;
const box = (selector) =>
  page(
    `const e = document.querySelector(arguments[0]); if (!e) return null;
     const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };`,
    selector,
  );
async function click(selector) {
  const b = await box(selector);
  assert.ok(b, `${selector} on the page`);
  await quen.session.clickAt(b.x + b.width / 2, b.y + b.height / 2);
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

// Share of the root window's pixels, sampled small, that are strongly coloured: the test pattern.
function colourfulShare() {
  const raw = execFileSync("sh", ["-c", "import -window root png:- | convert png:- -resize 64x40! rgb:-"], {
    maxBuffer: 1 << 20,
  });
  let colourful = 0;
  for (let i = 0; i + 2 < raw.length; i += 3) {
    const [r, g, b] = [raw[i], raw[i + 1], raw[i + 2]];
    if (Math.max(r, g, b) - Math.min(r, g, b) > 80) colourful++;
  }
  return colourful / (raw.length / 3);
}

test("the test pattern shows under the control row", async () => {
  // Opened from the command line.
  await playing(clip);
  await waitFor(async () => (await box(labelled("일시정지"))) !== null, { what: "the control row" });
  await waitFor(() => colourfulShare() > 0.2, { what: "the test pattern on the root window", timeout: 20000 });
  execFileSync("import", ["-window", "root", join(outputDir(), "e2e-player-screen-root.png")]);
});

test("the control row's and the centre's play buttons toggle the engine's pause", async () => {
  await click('.row [aria-label="일시정지"]');
  await waitFor(async () => (await get("pause")) === true, { what: "the engine to pause" });
  await click('.center [aria-label="재생"]');
  await waitFor(async () => (await get("pause")) === false, { what: "the engine to play again" });
});

test("a click at half the seek bar lands near half the duration", async () => {
  const bar = await box('[role="slider"][aria-label="재생 위치"]');
  assert.ok(bar, "the seek bar");
  await quen.session.clickAt(bar.x + bar.width / 2, bar.y + bar.height / 2);
  await waitFor(
    async () => {
      const at = await get("time-pos");
      return at > 13 && at < 18;
    },
    { what: "time-pos near 15 s" },
  );
});
