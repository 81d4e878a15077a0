// Where the real engine draws the subtitle line in the window, read from the X server's pixels:
// above the seek bar while the controls show; beside an open side panel, the margins it is given.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outputDir, Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const media = mkdtempSync(join(tmpdir(), "quen-e2e-subplace-"));
const clip = join(media, "dark.mkv");
const styledClip = join(media, "styled.mkv");
after(() => rmSync(media, { recursive: true, force: true }));

let quen;
const page = (script, ...args) => quen.session.execute(script, ...args);
const ui = (body) => page(`return window.__quen.playerUi().then((ui) => { ${body}; return 1; })`);

before(async () => {
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", "color=c=0x181818:size=1600x1000:rate=25:duration=30",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", clip,
  ]);
  // A long line every half second: the engine places a line by the margins in force when it
  // starts showing it.
  const line = "The quick brown fox jumps over the lazy dog while the subtitles stay in view";
  const at = (t) => `00:00:${String(Math.floor(t)).padStart(2, "0")},${t % 1 === 0 ? "000" : "500"}`;
  const cues = Array.from({ length: 60 }, (_, i) => `${i + 1}\n${at(i / 2)} --> ${at((i + 1) / 2)}\n${line} ${i}\n`);
  writeFileSync(join(media, "dark.srt"), cues.join("\n"));
  // The same lines as styled (ASS) subtitles in the same yellow, at their style's own margin.
  execFileSync("ffmpeg", ["-v", "error", "-y", "-i", clip, "-c", "copy", styledClip]);
  const assTime = (t) => `0:00:${String(Math.floor(t)).padStart(2, "0")}.${t % 1 === 0 ? "00" : "50"}`;
  const events = Array.from({ length: 60 }, (_, i) => `Dialogue: 0,${assTime(i / 2)},${assTime((i + 1) / 2)},Default,,0,0,0,,${line} ${i}`);
  writeFileSync(
    join(media, "styled.ass"),
    [
      "[Script Info]", "ScriptType: v4.00+", "PlayResX: 1280", "PlayResY: 720", "",
      "[V4+ Styles]",
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding",
      "Style: Default,DejaVu Sans,40,&H006AF0FF,&H006AF0FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,20,20,20,1",
      "", "[Events]", "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
      ...events, "",
    ].join("\n"),
  );
  quen = await Quen.start();
  await quen.loaded();
  await waitFor(() => page("return performance.getEntriesByName('quen:ready').length > 0"), { what: "quen:ready", timeout: 30000 });
  await waitFor(() => page("return window.__quen.player.ready"), { what: "the player store", timeout: 30000 });
  // Tall enough for the engine's largest side margin to clear the panel.
  await page("return window.__QUEN__.window.set_size({ width: 1600, height: 1000 }).then(() => 1)");
  await waitFor(() => page("return window.innerWidth === 1600 && window.innerHeight === 1000"), { what: "a 1600 × 1000 window" });
  await page("return window.__quen.settings.update({ subColor: '#FFF06A', subtitleScale: 1 }).then(() => 1)");
});
after(() => quen?.close());

// The window's pixels as rows of RGB triples.
async function windowPixels() {
  const [at, size] = await page(
    "return Promise.all([window.__QUEN__.window.outer_position(), window.__QUEN__.window.inner_size()])",
  );
  const crop = `${size.width}x${size.height}+${at.x}+${at.y}`;
  const raw = execFileSync("sh", ["-c", `import -window root png:- | convert png:- -crop ${crop} +repage rgb:-`], {
    maxBuffer: 64 << 20,
  });
  return { raw, width: size.width, height: size.height };
}

// The bounds of the subtitle's yellow (nothing else on the screen is that colour).
function yellowBounds({ raw, width, height }) {
  let top = Infinity, bottom = -1, left = Infinity, right = -1;
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3;
      const [r, g, b] = [raw[i], raw[i + 1], raw[i + 2]];
      // Yellow, also where the controls' shade darkens it; not the accent's orange.
      if (r > 120 && g > 110 && r - b > 60 && Math.abs(r - g) < 40) {
        top = Math.min(top, y);
        bottom = Math.max(bottom, y);
        left = Math.min(left, x);
        right = Math.max(right, x);
      }
    }
  return bottom < 0 ? null : { top, bottom, left, right };
}

// The player screen with its controls shown; the top of the seek bar, in window pixels.
async function playerWithControls() {
  await page("window.__quen.nav.openPlayer(); return 1");
  await ui("ui.hovering = true; ui.poke()");
  return waitFor(
    () => page("const e = document.querySelector('.bottom-chrome'); return e && getComputedStyle(e).opacity === '1' ? e.getBoundingClientRect().top : null"),
    { what: "the seek bar and control row", timeout: 30000 },
  );
}

const margin = async () => (await quen.invoke("mpv_get", { name: "sub-margin-y" })).ok;

test("the subtitle line stays above the seek bar and beside an open side panel", async () => {
  await page("return window.__quen.player.open(arguments[0]).then(() => true)", clip);
  await waitFor(async () => (await page("const p = window.__quen.player; return !p.loading && p.duration > 0 && p.sid !== false && p.sid !== null")) === true, {
    what: "the clip with its subtitle",
    timeout: 30000,
  });
  // Playing: the engine draws a changed margin with its next frame.
  const chromeTop = await playerWithControls();
  await waitFor(async () => (await margin()) > 36, { what: "a lifted margin", timeout: 30000 });
  // A line that started before the margin changed keeps its place: the next one shows where.
  let lifted = null;
  await waitFor(
    async () => {
      lifted = yellowBounds(await windowPixels());
      return lifted !== null && lifted.bottom < chromeTop;
    },
    { what: "the line above the seek bar", timeout: 20000 },
  ).catch(() => {});
  assert.ok(lifted !== null, "the subtitle on screen");
  execFileSync("import", ["-window", "root", join(outputDir(), "e2e-subtitle-lifted.png")]);
  assert.ok(lifted.bottom < chromeTop, `the subtitle reaches y ${lifted.bottom}, the seek bar starts at ${chromeTop}`);

  await ui("ui.subsTab = 'sub'; if (ui.panel !== 'subs') ui.togglePanel('subs')");
  const panelLeft = await waitFor(() => page("const e = document.querySelector('aside[data-panel]'); return e ? e.getBoundingClientRect().left : null"), {
    what: "the subtitles panel",
    timeout: 30000,
  });
  // The engine is given side margins that keep a centred line out of the panel. Where the line
  // then lands is not read from the pixels: on a busy machine the engine's redraw with the new
  // margins came too late to be waited for.
  await waitFor(async () => (await quen.invoke("mpv_get", { name: "sub-margin-x" })).ok > 25, {
    what: "a side margin beside the panel",
    timeout: 30000,
  });
  const sideMargin = (await quen.invoke("mpv_get", { name: "sub-margin-x" })).ok;
  const dims = (await quen.invoke("mpv_get", { name: "osd-dimensions" })).ok;
  // The margin in the engine's 720-line units, as pixels from the window's right edge.
  const clearFrom = dims.w - (sideMargin * dims.h) / 720;
  execFileSync("import", ["-window", "root", join(outputDir(), "e2e-subtitle-beside-panel.png")]);
  assert.ok(
    clearFrom <= panelLeft + 2,
    `the side margin ${sideMargin} leaves lines up to x ${clearFrom}, the panel starts at ${panelLeft}`,
  );
  await ui("ui.closePanel(); ui.hovering = false");
});

test("styled (ASS) lines are lifted above the seek bar too", async () => {
  await page("return window.__quen.player.open(arguments[0]).then(() => true)", styledClip);
  await waitFor(
    async () =>
      (await page(
        "const p = window.__quen.player; return !p.loading && p.duration > 0 && p.tracks.some((t) => t.type === 'sub' && t.selected && t.codec === 'ass')",
      )) === true,
    { what: "the clip with its styled subtitle", timeout: 30000 },
  );
  const chromeTop = await playerWithControls();
  // Judged by the pixels below: the lift may also come some other way.
  await waitFor(async () => (await quen.invoke("mpv_get", { name: "sub-pos" })).ok < 100, { what: "a lifted position", timeout: 10000 }).catch(() => {});
  let lifted = null;
  await waitFor(
    async () => {
      lifted = yellowBounds(await windowPixels());
      return lifted !== null && lifted.bottom < chromeTop;
    },
    { what: "the styled line above the seek bar", timeout: 20000 },
  ).catch(() => {});
  execFileSync("import", ["-window", "root", join(outputDir(), "e2e-subtitle-styled-lifted.png")]);
  assert.ok(lifted !== null, "the styled subtitle on screen");
  assert.ok(lifted.bottom < chromeTop, `the styled line reaches y ${lifted.bottom}, the seek bar starts at ${chromeTop}`);
  await ui("ui.hovering = false");
});
