#!/usr/bin/env node
// Opening in the real program under WebKitWebDriver, printed, never asserted:
// - a clip on the command line: from the page's answer of app_launch_args ("quen:launch-args")
//   to "file-loaded" on the page ("quen:file-loaded"), against a bridge mpv_command "loadfile"
//   of the same clip in the same run, timed from the call to its "file-loaded" event;
// - openFiles of a folder of 2,000 files, against its library_scan and history_lookup alone,
//   with the time of one bridge round trip beside it.
// - the first playback of a run started with nothing to play, after it rested: openFiles of the
//   clip to "file-loaded" on the page, with the engine loading meanwhile (no input warmed it),
//   against the bridge's loadfile above, and the same after the pointer moved over the window;
// Medians over the runs, in milliseconds, with the ratios.
// Usage: node bench/open.mjs --quen <path to quen> [--runs N]
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Quen } from "../tests/e2e/lib/quen.mjs";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { quenRuns, withEnv } from "./lib/cli.mjs";
import { fixed, median } from "./lib/stats.mjs";
import { benchFolder, dataFolder, makeClip } from "./lib/fixtures.mjs";

const FOLDER_FILES = 2000;
// How long a run that started with nothing to play rests before its first opening.
const REST_MS = 2000;


function fixtures() {
  const dir = benchFolder("open");
  const clip = makeClip(join(dir, "clip.mkv"), { size: "640x360" });
  const folder = join(dir, "series");
  mkdirSync(folder);
  for (let i = 1; i <= FOLDER_FILES; i += 1) writeFileSync(join(folder, `episode ${String(i).padStart(4, "0")}.mkv`), "");
  return { dir, clip, folder, data: dataFolder(dir) };
}

const LOADFILE_BY_BRIDGE = `
  const [clip, done] = [arguments[0], arguments[arguments.length - 1]];
  const start = performance.now();
  let release = null;
  window.__QUEN__.listen("mpv-event", (e) => {
    if (e.payload && e.payload.type === "file-loaded") {
      release?.();
      done(performance.now() - start);
    }
  }).then((r) => (release = r));
  window.__QUEN__.invoke("mpv_command", { args: ["loadfile", clip, "replace"] });`;

const FOLDER_TIMES = `
  const [folder, done] = [arguments[0], arguments[arguments.length - 1]];
  (async () => {
    const t0 = performance.now();
    const files = await window.__QUEN__.invoke("library_scan", { folder });
    await window.__QUEN__.invoke("history_lookup", { urls: files.map((f) => f.path) });
    const direct = performance.now() - t0;
    const t1 = performance.now();
    await window.__quen.openFiles([folder]);
    const openFiles = performance.now() - t1;
    // One bridge round trip as things stand: the opening awaits four in turn (scan, lookup,
    // the first file's position, its load), the direct path two.
    const t2 = performance.now();
    await window.__QUEN__.invoke("history_position", { url: files[0].path });
    done({ direct, openFiles, roundTrip: performance.now() - t2, files: files.length });
  })().catch((e) => done({ error: String(e) }));`;

// The first playback of a run that started with nothing to play: from the page's openFiles to
// its "file-loaded", the engine loading meanwhile unless input had started it.
const FIRST_OPEN = `
  const [clip, done] = [arguments[0], arguments[arguments.length - 1]];
  const start = performance.now();
  window.__quen.player.onFileLoaded(() => done(performance.now() - start));
  window.__quen.openFiles([clip]).catch((e) => done({ error: String(e) }));`;

// With `pointer`, the pointer moves over the window first, as a user's does on the way to a
// file; WebDriver's own input does not pass through the program's event handler.
async function firstOpen(env, f, pointer) {
  return withEnv(env, async () => {
    let quen;
    try {
      quen = await Quen.start({ env: { QUEN_DATA_DIR: f.data } });
      await quen.loaded();
      await waitFor(async () => quen.session.execute(`return performance.getEntriesByName("quen:ready").length > 0`), {
        timeout: 60000,
        what: "quen:ready",
      });
      if (pointer) {
        for (const [x, y] of [[900, 500], [960, 540]]) execFileSync("xdotool", ["mousemove", String(x), String(y)], { env });
      }
      await new Promise((rest) => setTimeout(rest, REST_MS));
      const ms = await quen.session.executeAsync(FIRST_OPEN, f.clip);
      if (ms.error) throw new Error(ms.error);
      return ms;
    } finally {
      await quen?.session.execute("window.__quen.player.stop(); return 1;").catch(() => {});
      await quen?.close();
    }
  });
}

async function once(env, f) {
  return withEnv(env, async () => {
    let quen;
    try {
      quen = await Quen.start({ args: [f.clip], env: { QUEN_DATA_DIR: f.data } });
      await quen.loaded();
      const launch = await waitFor(
        async () =>
          quen.session.execute(`
            const a = performance.getEntriesByName("quen:launch-args")[0];
            const b = performance.getEntriesByName("quen:file-loaded")[0];
            return a && b ? b.startTime - a.startTime : null;`),
        { timeout: 60000, what: "quen:file-loaded" },
      );
      const bridge = await quen.session.executeAsync(LOADFILE_BY_BRIDGE, f.clip);
      const folder = await quen.session.executeAsync(FOLDER_TIMES, f.folder);
      if (folder.error) throw new Error(folder.error);
      return { launch, bridge, ...folder };
    } finally {
      await quen?.session.execute("window.__quen.player.stop(); return 1;").catch(() => {});
      await quen?.close();
    }
  });
}

async function main() {
  const { binary, runs } = quenRuns("open.mjs", 5);
  const f = fixtures();
  const display = await privateDisplay();
  try {
    const env = { ...display.env, QUEN_E2E_BIN: binary, QUEN_E2E_OUT: "/tmp" };
    await once(env, f); // warms the caches; not counted
    const samples = [];
    const firsts = [];
    const pointed = [];
    for (let i = 0; i < runs; i += 1) {
      samples.push(await once(env, f));
      firsts.push(await firstOpen(env, f, false));
      pointed.push(await firstOpen(env, f, true));
    }
    const m = (key) => median(samples.map((s) => s[key]));
    console.log(
      `launch_to_file_loaded_ms=${fixed(m("launch"), 1)} bridge_loadfile_ms=${fixed(m("bridge"), 1)} ` +
        `ratio=${fixed(m("launch") / m("bridge"), 2)} (goal within 1.3) runs=${runs}`,
    );
    console.log(
      `first_open_at_rest_ms=${fixed(median(firsts), 1)} after_pointer_ms=${fixed(median(pointed), 1)} ` +
        `bridge_loadfile_ms=${fixed(m("bridge"), 1)} ratio=${fixed(median(firsts) / m("bridge"), 2)} runs=${runs}`,
    );
    console.log(
      `open_folder_${samples[0].files}_ms=${fixed(m("openFiles"), 1)} scan_and_lookup_ms=${fixed(m("direct"), 1)} ` +
        `ratio=${fixed(m("openFiles") / m("direct"), 2)} (goal within 1.5) one_round_trip_ms=${fixed(m("roundTrip"), 1)} runs=${runs}`,
    );
  } finally {
    await display.stop();
    rmSync(f.dir, { recursive: true, force: true });
  }
}

await main();
