#!/usr/bin/env node
// Six video cards asking for their thumbnails at once against the real thumbnail worker: the
// page's cache sends them one after another, so none is superseded. Prints the time until all
// six cards show a frame beside six single-request times plus 100 ms (the goal).
// Usage: node bench/video_cards.mjs --quen <path to quen> [--runs N]
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { Quen } from "../tests/e2e/lib/quen.mjs";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { executable } from "./lib/cli.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { fixed, median } from "./lib/stats.mjs";

const CARDS = 6;

function options() {
  const { values } = parseArgs({ options: { quen: { type: "string" }, runs: { type: "string", default: "3" } } });
  return {
    binary: executable(values.quen, "video_cards.mjs --quen <path to quen> [--runs N]"),
    runs: Math.max(1, Number(values.runs)),
  };
}

function makeClips(folder) {
  return Array.from({ length: CARDS }, (_, i) => {
    const clip = join(folder, `card ${i + 1}.mp4`);
    execFileSync("ffmpeg", [
      "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", `testsrc2=size=1280x720:rate=25:duration=60`,
      "-g", "50", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip,
    ]);
    return clip;
  });
}

async function once(clips, run) {
  const data = mkdtempSync(join(tmpdir(), "quen-bench-cards-"));
  let quen;
  try {
    quen = await Quen.start({ env: { QUEN_DATA_DIR: data } });
    await quen.loaded();
    await waitFor(() => quen.markTime("quen:ready"), { timeout: 60000, what: "quen:ready" });
    const page = (script, ...args) => quen.session.execute(script, ...args);
    await quen.invoke("settings_set", { patch: { startMode: "home", language: "ko" } });
    // Single requests, one at a time, as deep into the clips as the cards but at times no card asks for.
    const single = [];
    for (const [i, clip] of clips.entries()) {
      const start = Date.now();
      const answer = await quen.invoke("thumbnail_at", { path: clip, time: 50 + 2 * run, exact: false });
      if (typeof answer.ok !== "string") throw new Error(`thumbnail_at ${JSON.stringify(answer).slice(0, 80)}`);
      single.push(Date.now() - start);
      await quen.invoke("history_upsert", { item: { url: clip, title: `card ${i + 1}`, kind: "video", position: 20 + 5 * i, duration: 60 } });
    }
    // Timed in the page: from the cards being drawn (when they ask) to the sixth frame shown.
    await page(`
      window.__cards = { drawn: null, frames: [] };
      new MutationObserver(() => {
        const cards = document.querySelectorAll(".videos .cards .vcard").length;
        if (window.__cards.drawn === null && cards === ${CARDS}) window.__cards.drawn = performance.now();
        const frames = [...document.querySelectorAll(".videos .cards img")].filter((i) => i.getAttribute("src")?.startsWith("data:"));
        if (frames.length > window.__cards.frames.length) window.__cards.frames = frames.map(() => performance.now());
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["src"] });
      window.__quen.nav.go("videos");
      return 1`);
    const timing = await waitFor(
      () => page(`const c = window.__cards; return c.frames.length === ${CARDS} && c.drawn !== null ? c.frames[${CARDS - 1}] - c.drawn : null`),
      { timeout: 120000, what: "six cards with frames" },
    );
    return { all: timing, single: median(single) };
  } finally {
    await quen?.close();
    rmSync(data, { recursive: true, force: true });
  }
}

async function main() {
  const { binary, runs } = options();
  const media = mkdtempSync(join(tmpdir(), "quen-bench-cards-media-"));
  const display = await privateDisplay();
  const saved = { ...process.env };
  try {
    Object.assign(process.env, display.env, { QUEN_E2E_BIN: binary, QUEN_E2E_OUT: "/tmp" });
    const clips = makeClips(media);
    const samples = [];
    for (let run = 0; run < runs; run++) samples.push(await once(clips, run));
    const all = median(samples.map((s) => s.all));
    const single = median(samples.map((s) => s.single));
    const goal = CARDS * single + 100;
    console.log(
      `video_cards_ms six=${fixed(all, 0)} single=${fixed(single, 0)} goal<=${fixed(goal, 0)} ratio=${fixed(all / goal, 2)} runs=${runs}`,
    );
  } finally {
    process.env = saved;
    await display.stop();
    rmSync(media, { recursive: true, force: true });
  }
}

await main();
