#!/usr/bin/env node
// How soon the program answers while a clip plays with software OpenGL on a machine whose cores
// are busy: for a 720p and a 1080p clip (with a subtitle sidecar, in the player screen), the
// bridge (a command's round trip from the page) and a page script (a WebDriver script, which
// passes through the window's main loop and the web view's own messages) are asked every
// 0.25 s. Every answer passes through the main thread, which also paints the video, so the
// slowest answer is the longest stall of its main loop that the page could see.
// Run it pinned, e.g. `taskset -c 0,1 node bench/busy_playback.mjs --quen build/release/quen`:
// it starts as many busy loops as it has cores (or --busy N) on the same cores, beside the program.
// Goal (the Release build, two cores, two busy loops, 720p): no answer over 2000 ms, p95 < 250 ms.
import { spawn } from "node:child_process";
import { writeFileSync, rmSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { Quen } from "../tests/e2e/lib/quen.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { executable } from "./lib/cli.mjs";
import { fixed, loadLine, summary } from "./lib/stats.mjs";
import { benchFolder, dataFolder, makeClip } from "./lib/fixtures.mjs";

const ASK_EVERY_MS = 250;
const CLIPS = [
  { name: "720p", size: "1280x720" },
  { name: "1080p", size: "1920x1080" },
];

function options() {
  const usage = "busy_playback.mjs --quen <path to quen> [--seconds N] [--busy N]";
  const { values } = parseArgs({
    options: { quen: { type: "string" }, seconds: { type: "string" }, busy: { type: "string" } },
  });
  return {
    binary: executable(values.quen, usage),
    seconds: Math.max(5, Number(values.seconds ?? 40)),
    busy: Math.max(0, Number(values.busy ?? availableParallelism())),
  };
}

// Busy loops on this process's own cores (children keep its CPU affinity).
function busyLoops(count) {
  return Array.from({ length: count }, () => spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" }));
}

function subtitles(path, seconds) {
  const at = (t) => `00:${String(Math.floor(t / 60)).padStart(2, "0")}:${String(t % 60).padStart(2, "0")},000`;
  const cues = Array.from({ length: seconds }, (_, i) => `${i + 1}\n${at(i)} --> ${at(i + 1)}\nLine ${i} of the subtitles\n`);
  writeFileSync(path, cues.join("\n"));
}

const timed = async (ask) => {
  const start = performance.now();
  await ask();
  return performance.now() - start;
};

function print(name, what, times) {
  const s = summary(times);
  console.log(
    `busy_playback_${name}_${what}_ms median=${fixed(s.median, 1)} p95=${fixed(s.p95, 1)} max=${fixed(s.max, 1)} ` +
      `asks=${s.n} ${loadLine()}`,
  );
}

async function measure(binary, clip, seconds, busy) {
  const dir = benchFolder("busy-playback");
  const video = makeClip(join(dir, `${clip.name}.mkv`), { size: clip.size, seconds: seconds + 60 });
  subtitles(join(dir, `${clip.name}.srt`), seconds + 60);
  const display = await privateDisplay();
  Object.assign(process.env, display.env, { QUEN_E2E_BIN: binary, QUEN_E2E_OUT: dir });
  let quen;
  let loops = [];
  try {
    quen = await Quen.start({ args: [video], env: { QUEN_DATA_DIR: dataFolder(dir) } });
    await quen.loaded();
    const playing = "const p = window.__quen?.player; return !!p && !p.loading && !p.idle && p.duration > 0 && !p.paused";
    await waitFor(async () => (await quen.session.execute(playing)) === true, { what: "the clip to play", timeout: 120000 });
    await quen.session.execute("window.__quen.nav.openPlayer(); return 1");
    loops = busyLoops(busy);
    const bridge = [];
    const script = [];
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end) {
      const next = Date.now() + ASK_EVERY_MS;
      bridge.push(await timed(() => quen.session.executeAsync("const done = arguments[0]; window.__QUEN__.invoke('app_launch_args', {}).then(() => done(1), () => done(0))")));
      script.push(await timed(() => quen.session.execute("return window.__quen.player.position")));
      await new Promise((r) => setTimeout(r, Math.max(0, next - Date.now())));
    }
    print(clip.name, "bridge", bridge);
    print(clip.name, "page_script", script);
  } finally {
    for (const loop of loops) loop.kill("SIGKILL");
    await quen?.close();
    await display.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

const { binary, seconds, busy } = options();
console.log(`busy_playback busy_loops=${busy} seconds=${seconds} (goal for 720p in Release on two cores: max < 2000, p95 < 250)`);
for (const clip of CLIPS) await measure(binary, clip, seconds, busy);
