#!/usr/bin/env node
// A trivial command's round trip: the page calls app_launch_args through the bridge and
// awaits the answer, one call at a time, timed inside the page with performance.now().
// The page's clock ticks in whole milliseconds, coarser than one call: calls are timed in
// batches, and each batch gives its mean call time as one sample.
// With --playing, a generated clip (640x360, 25 fps) plays in the window instead: single calls
// spaced 7 ms apart are timed while it plays and again once paused, side by side, with the
// frames the video surface drew per second in each phase (every reply passes through the main
// thread, which also draws the video).
// Usage: node bench/roundtrip.mjs --quen <path to quen> [--calls N] [--playing]
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { Quen } from "../tests/e2e/lib/quen.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { executable } from "./lib/cli.mjs";
import { fixed, loadLine, summary } from "./lib/stats.mjs";
import { benchFolder, dataFolder, makeClip } from "./lib/fixtures.mjs";

const WARMUP_CALLS = 100;
const BATCH = 20;

// Runs in the page; its last argument finishes the script with the durations in ms.
const TIMED_CALLS = `
  const [command, warmup, batches, batch, done] = arguments;
  const q = window.__QUEN__;
  (async () => {
    for (let i = 0; i < warmup; i += 1) await q.invoke(command, {});
    const means = [];
    const first = performance.now();
    for (let b = 0; b < batches; b += 1) {
      const start = performance.now();
      for (let i = 0; i < batch; i += 1) await q.invoke(command, {});
      means.push((performance.now() - start) / batch);
    }
    return { means, total: performance.now() - first };
  })().then(done, (error) => done({ error: String(error) }));`;

// Runs in the page: single calls, each timed, a short pause between them.
const SPACED_CALLS = `
  const [command, calls, done] = arguments;
  (async () => {
    const times = [];
    for (let i = 0; i < calls; i += 1) {
      const start = performance.now();
      await window.__QUEN__.invoke(command, {});
      times.push(performance.now() - start);
      await new Promise((r) => setTimeout(r, 7));
    }
    return times;
  })().then(done, (error) => done({ error: String(error) }));`;

function options() {
  const { values } = parseArgs({
    options: {
      quen: { type: "string" },
      calls: { type: "string" },
      playing: { type: "boolean", default: false },
    },
  });
  const binary = executable(values.quen, "roundtrip.mjs --quen <path to quen> [--calls N] [--playing]");
  const calls = Math.max(1, Number(values.calls ?? (values.playing ? 100 : 1000)));
  return { binary, calls, playing: values.playing };
}

function clipFixture() {
  const dir = benchFolder("roundtrip");
  const clip = makeClip(join(dir, "clip.mkv"), { size: "640x360", seconds: 120 });
  return { dir, clip, data: dataFolder(dir), frames: join(dir, "frames.txt") };
}

const drawnFrames = (path) => readFileSync(path, "utf8").split("\n").filter((l) => l !== "").length;

async function phase(quen, f, name, calls) {
  const before = drawnFrames(f.frames);
  const start = Date.now();
  const times = await quen.session.executeAsync(SPACED_CALLS, "app_launch_args", calls);
  if (times.error) throw new Error(`app_launch_args failed in the page: ${times.error}`);
  const perSecond = (drawnFrames(f.frames) - before) / ((Date.now() - start) / 1000);
  const s = summary(times);
  console.log(
    `roundtrip_${name}_ms median=${fixed(s.median, 1)} p95=${fixed(s.p95, 1)} max=${fixed(s.max, 1)} ` +
      `calls=${s.n} frames_drawn_per_s=${fixed(perSecond, 1)} ${loadLine()}`,
  );
}

async function playing(binary, calls) {
  const f = clipFixture();
  const display = await privateDisplay();
  Object.assign(process.env, display.env, { QUEN_E2E_BIN: binary, QUEN_E2E_OUT: f.dir });
  let quen;
  try {
    quen = await Quen.start({ args: [f.clip], env: { QUEN_DATA_DIR: f.data, QUEN_FRAME_TIMES: f.frames } });
    await quen.loaded();
    const playing = "const p = window.__quen.player; return !p.loading && !p.idle && p.duration > 0 && !p.paused";
    await waitFor(async () => (await quen.session.execute(playing)) === true, { what: "the clip to play", timeout: 60000 });
    await new Promise((r) => setTimeout(r, 1000));
    await phase(quen, f, "playing", calls);
    await quen.invoke("mpv_set", { name: "pause", value: true });
    await new Promise((r) => setTimeout(r, 1000));
    await phase(quen, f, "paused", calls);
  } finally {
    await quen?.close();
    await display.stop();
    rmSync(f.dir, { recursive: true, force: true });
  }
}

async function main() {
  const { binary, calls, playing: withClip } = options();
  if (withClip) return playing(binary, calls);
  const display = await privateDisplay();
  // The e2e library starts the program from the environment it is given there.
  Object.assign(process.env, display.env, { QUEN_E2E_BIN: binary });
  let quen;
  try {
    quen = await Quen.start();
    await quen.loaded();
    const bridge = "return typeof window.__QUEN__?.invoke === 'function'";
    await waitFor(() => quen.session.execute(bridge), { what: "the bridge" });
    const batches = Math.ceil(calls / BATCH);
    const result = await quen.session.executeAsync(
      TIMED_CALLS,
      "app_launch_args",
      WARMUP_CALLS,
      batches,
      BATCH,
    );
    if (result.error) throw new Error(`app_launch_args failed in the page: ${result.error}`);
    const s = summary(result.means);
    const count = batches * BATCH;
    console.log(
      `roundtrip_ms median=${fixed(s.median)} p95=${fixed(s.p95)} ` +
        `mean=${fixed(result.total / count)} ` +
        `calls=${count} batch=${BATCH} (goal: median < 1)`,
    );
  } finally {
    await quen?.close();
    await display.stop();
  }
}

await main();
