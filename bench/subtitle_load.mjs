#!/usr/bin/env node
// A subtitle file added to a playing film, in the real window:
// - from the page's sub-add of a film's SRT (1,500 cues) to the engine's sub-text holding the
//   first line and to the subtitle panel's line list drawn (with the longest the page's main
//   thread was held while it was drawn), beside mpv alone adding the same file to the same clip
//   in the same run, and the same lines from a copy of the file in the same program after;
// - the memory (PSS) of the program and of its web process before a 25 MB SRT (230,000 cues),
//   with it shown and its line list loaded, and after the track is removed.
// Printed, never judged.
// Usage: node bench/subtitle_load.mjs --quen <path to quen> [--runs N]
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { quenRuns } from "./lib/cli.mjs";
import { withEngine } from "./lib/engine.mjs";
import { makeClip } from "./lib/fixtures.mjs";
import { installBench } from "./lib/page.mjs";
import { programMemory } from "./lib/processes.mjs";
import { fixed, median } from "./lib/stats.mjs";
import { inPrivateDisplay, withProgram } from "./lib/window.mjs";

const SMALL_CUES = 1500;
const BIG_CUES = 230_000;
const SETTLE_MS = 8000;

function clock(ms) {
  const pad = (n, w = 2) => String(n).padStart(w, "0");
  return `${pad(Math.floor(ms / 3_600_000))}:${pad(Math.floor(ms / 60_000) % 60)}:${pad(Math.floor(ms / 1000) % 60)},${pad(ms % 1000, 3)}`;
}

// Cues 2 s long every 2.5 s from `from` ms; a film's lines are about this long.
function srt(cues, from = 0) {
  const parts = [];
  for (let i = 0; i < cues; i++) {
    const start = from + i * 2500;
    parts.push(`${i + 1}\n${clock(start)} --> ${clock(start + 2000)}\n대사 ${i + 1}번, 조금 긴 한 줄의 자막이에요\nsecond line of the cue number ${i + 1}\n`);
  }
  return parts.join("\n");
}

const memory = (data) => programMemory(data);

const pause = (ms) => new Promise((done) => setTimeout(done, ms));

// The same file added to the same clip at the same place in mpv alone, asked the same way; it
// draws with OpenGL in a window of the same display as the program does, so its first text
// subtitle also pays for setting up the subtitle renderer's fonts.
async function engineFirstLine(clip, path) {
  return withEngine(clip, ["--start=5", "--vo=gpu", "--gpu-context=x11egl"], async (request) => {
    // "property unavailable" until the file is open.
    const at = () => request(["get_property", "playback-time"]).catch(() => 0);
    while (!((await at()) >= 4.9)) await pause(20);
    await pause(800);
    const start = performance.now();
    await request(["sub-add", path, "select"]);
    while (!(await request(["get_property", "sub-text"]))) await pause(5);
    return performance.now() - start;
  });
}

// The first line: the clip sits at 5 s, where the small file's third cue shows, with the
// subtitle panel's line list open, as a user who follows the lines has it.
async function firstLine(session, path) {
  const first = await session.executeAsync(
    `const [path, cues] = arguments; const done = arguments[arguments.length - 1];
     (async () => {
       const call = (cmd, args) => window.__QUEN__.invoke(cmd, args);
       const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
       const ui = await window.__quen.playerUi();
       const lines = await window.__quen.subLines();
       ui.togglePanel("subs");
       ui.subsTab = "lines";
       await call("mpv_command", { args: ["seek", "5", "absolute+exact"] });
       await new Promise((r) => setTimeout(r, 800));
       const before = window.__quen.player.tracks.filter((t) => t.type === "sub").length;
       if (before > 0) throw new Error(before + " subtitle tracks before the sub-add");
       const start = performance.now();
       let listed = 0, asked = 0, read = 0, held = 0;
       const listing = (async () => {
         // The list of the track shown before (if any) stays until the new one is asked for.
         while (lines.status !== "loading") await new Promise((r) => setTimeout(r, 1));
         asked = performance.now() - start;
         while (!(lines.status === "ready" && lines.cues.length === cues)) await new Promise((r) => setTimeout(r, 1));
         read = performance.now() - start;
         const beat = window.__bench.beat();
         await frame();
         listed = (await frame()) - start;
         held = beat.stop();
       })();
       await call("mpv_command", { args: ["sub-add", path, "select"] });
       const added = performance.now() - start;
       while (!(await call("mpv_get", { name: "sub-text" }))) await new Promise((r) => setTimeout(r, 5));
       const shown = performance.now() - start;
       await listing;
       await call("mpv_command", { args: ["sub-remove"] });
       ui.togglePanel("subs");
       return { added, shown, listed, asked, read, held };
     })().then(done, (e) => done({ error: String(e) }));`,
    path,
    SMALL_CUES,
  );
  if (first.error) throw new Error(first.error);
  return first;
}

async function once(run, clip, small, big) {
  return withProgram("subtitle-load", { language: "ko" }, async (quen, { data }) => {
    const { session } = quen;
    await waitFor(() => session.execute("return typeof window.__quen?.openFiles === 'function'"), { timeout: 60000, what: "the page" });
    await installBench(session);
    await session.execute("window.__quen.openFiles([arguments[0]]); return true", clip);
    await waitFor(() => session.execute("const p = window.__quen.player; return p.duration > 0 && !p.loading"), { timeout: 60000, what: "the clip" });
    await pause(1000);

    const first = await firstLine(session, small);
    // The same lines again in the same program, from a copy of the file: what a second file
    // costs once the web view has drawn a line list.
    const again = await firstLine(session, `${small}.again.srt`);
    const engine = await engineFirstLine(clip, small);
    console.log(
      `run=${run} srt_cues=${SMALL_CUES} sub_add_ms=${fixed(first.added, 1)} first_line_ms=${fixed(first.shown, 1)} ` +
        `line_list_asked_ms=${fixed(first.asked, 1)} line_list_read_ms=${fixed(first.read, 1)} ` +
        `line_list_drawn_ms=${fixed(first.listed, 1)} main_thread_longest_held_while_drawing_ms=${fixed(first.held, 1)} ` +
        `again_line_list_read_ms=${fixed(again.read, 1)} again_line_list_drawn_ms=${fixed(again.listed, 1)} engine_alone_first_line_ms=${fixed(engine, 1)} ` +
        `ratio=${fixed(Math.max(first.shown, first.listed) / engine, 2)} (goal <= 2)`,
    );

    await pause(SETTLE_MS);
    const before = memory(data);
    // The backend's side of the line list alone: sub_cues of the big file, its answer dropped.
    const read = await session.executeAsync(
      `const [path] = arguments; const done = arguments[arguments.length - 1];
       const start = performance.now();
       window.__QUEN__.invoke("sub_cues", { path, mkvTrack: null, codepage: "auto", fps: 0 })
         .then((cues) => done({ ms: performance.now() - start, cues: cues.length }), (e) => done({ error: String(e) }));`,
      big,
    );
    if (read.error) throw new Error(read.error);
    await pause(SETTLE_MS);
    const lines = memory(data);
    // The engine's side and the page's line list: the track added, its lines loaded, then removed.
    const loaded = await session.executeAsync(
      `const [path] = arguments; const done = arguments[arguments.length - 1];
       (async () => {
         const start = performance.now();
         await window.__QUEN__.invoke("mpv_command", { args: ["sub-add", path, "select"] });
         const lines = (await window.__quen.subLines());
         for (let i = 0; i < 600 && lines.status !== "ready"; i++) { await lines.refresh(); await new Promise((r) => setTimeout(r, 100)); }
         return { ms: performance.now() - start, cues: lines.cues.length, status: lines.status };
       })().then(done, (e) => done({ error: String(e) }));`,
      big,
    );
    if (loaded.error) throw new Error(loaded.error);
    await pause(SETTLE_MS);
    const shown = memory(data);
    await quen.invoke("mpv_command", { args: ["sub-remove"] });
    await pause(SETTLE_MS);
    const after = memory(data);
    const mb = (m) => `program=${fixed(m.program, 0)} web=${fixed(m.web, 0)}`;
    console.log(
      `run=${run} big_srt_cues=${read.cues} sub_cues_ms=${fixed(read.ms, 0)} add_and_lines_ms=${fixed(loaded.ms, 0)} status=${loaded.status}`,
    );
    console.log(
      `run=${run} big_srt_mb before: ${mb(before)} | after sub_cues: ${mb(lines)} | shown: ${mb(shown)} | removed: ${mb(after)} ` +
        `| kept_after_removal=${fixed(after.program + after.web - before.program - before.web, 0)}`,
    );
    return first.shown;
  });
}

async function main() {
  const { binary, runs } = quenRuns("subtitle_load.mjs", 2);
  await inPrivateDisplay(binary, "subtitle-load", async (media) => {
    const clip = makeClip(join(media, "film.mp4"), { seconds: 60 });
    // Away from the film's folder and name, so opening the film does not load it by itself.
    mkdirSync(join(media, "elsewhere"));
    const small = join(media, "elsewhere", "lines.srt");
    writeFileSync(small, srt(SMALL_CUES));
    writeFileSync(`${small}.again.srt`, srt(SMALL_CUES));
    const big = join(media, "big.srt");
    writeFileSync(big, srt(BIG_CUES));
    const shown = [];
    for (let run = 1; run <= runs; run += 1) shown.push(await once(run, clip, small, big));
    console.log(`first_line_ms median=${fixed(median(shown), 1)}`);
  });
}

await main();
