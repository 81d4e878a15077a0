#!/usr/bin/env node
// A clip opened from the command line: from starting the process to the clip's first frame on
// the screen, read from the X server's pixels (bench_frame_probe), not from the page's events.
// Another GTK media player (Celluloid) opens the same clip in the same run, launches taking
// turns, and the ratio of the medians is printed.
// Usage: node bench/first_frame.mjs --quen <path to quen> --probe <path to bench_frame_probe>
//          [--peer <path to celluloid>] [--runs N]
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs, promisify } from "node:util";
import { executable } from "./lib/cli.mjs";
import { privateDisplay, windowManagerReady } from "./lib/display.mjs";
import { benchFolder, dataFolder, OFFLINE_ENDPOINTS } from "./lib/fixtures.mjs";
import { spawnProgram, stopProgram } from "./lib/processes.mjs";
import { fixed, loadLine, summary } from "./lib/stats.mjs";

const run = promisify(execFile);
// The clip's one colour, which neither program draws itself.
const COLOUR = "e628c8";
const GOAL_RATIO = 1.5;

function options() {
  const { values } = parseArgs({
    options: {
      quen: { type: "string" },
      probe: { type: "string" },
      peer: { type: "string", default: "/usr/bin/celluloid" },
      runs: { type: "string", default: "10" },
    },
  });
  const usage =
    "first_frame.mjs --quen <path to quen> --probe <path to bench_frame_probe> [--peer <path to celluloid>] [--runs N]";
  return {
    binary: executable(values.quen, usage),
    probe: executable(values.probe, usage),
    peer: executable(values.peer, usage),
    runs: Math.max(1, Number(values.runs)),
  };
}

async function makeClip(dir) {
  const path = join(dir, "colour-720p.mp4");
  await run("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", `color=c=0x${COLOUR}:size=1280x720:rate=30:duration=10`,
    "-f", "lavfi", "-i", "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset", "veryfast",
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path]);
  return path;
}

// The probe, connected and watching; `seen` settles with the CLOCK_MONOTONIC nanoseconds of the
// frame, or rejects when it gave up.
async function watch(probe, env) {
  const child = spawn(probe, [COLOUR], { env, stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const next = () => once(lines, "line").then(([text]) => text);
  if ((await next()) !== "ready") throw new Error("the probe did not start");
  const seen = next().then((text) => {
    const match = /^seen (\d+)$/.exec(text);
    if (!match) throw new Error(`no frame on the screen (${text})`);
    return BigInt(match[1]);
  });
  return { seen, stop: () => (child.exitCode === null ? child.kill() : undefined) };
}

// One launch with a data folder of its own: milliseconds from exec to the frame on the screen.
async function launch(binary, probe, env, clip) {
  const dir = benchFolder("first-frame");
  const data = dataFolder(dir);
  const watcher = await watch(probe, env);
  let program;
  try {
    const started = process.hrtime.bigint();
    program = spawnProgram(binary, [clip], {
      env: { ...env, ...OFFLINE_ENDPOINTS, QUEN_DATA_DIR: data },
      stdio: ["ignore", "ignore", "ignore"],
    });
    const exited = once(program, "exit").then(([code, signal]) => {
      throw new Error(`${binary} exited (${signal ?? code}) before its first frame`);
    });
    const seen = await Promise.race([watcher.seen, exited]);
    exited.catch(() => {});
    return Number(seen - started) / 1e6;
  } finally {
    watcher.stop();
    if (program) await stopProgram(program);
    rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const { binary, probe, peer, runs } = options();
  const display = await privateDisplay();
  const clipDir = mkdtempSync(join(tmpdir(), "quen-bench-frame-"));
  try {
    await windowManagerReady(display.env);
    const clip = await makeClip(clipDir);
    // Warms the disk cache and the display; not counted.
    await launch(binary, probe, display.env, clip);
    await launch(peer, probe, display.env, clip);
    const ours = [];
    const theirs = [];
    for (let i = 0; i < runs; i += 1) {
      ours.push(await launch(binary, probe, display.env, clip));
      theirs.push(await launch(peer, probe, display.env, clip));
    }
    console.log(loadLine());
    const q = summary(ours);
    const p = summary(theirs);
    console.log(`first_frame_ms median=${fixed(q.median, 1)} min=${fixed(q.min, 1)} max=${fixed(q.max, 1)} runs=${q.n}`);
    console.log(`first_frame_peer_ms celluloid_median=${fixed(p.median, 1)} min=${fixed(p.min, 1)} max=${fixed(p.max, 1)}`);
    console.log(`first_frame_ratio quen_over_celluloid=${fixed(q.median / p.median, 2)} (goal: <= ${GOAL_RATIO})`);
  } finally {
    rmSync(clipDir, { recursive: true, force: true });
    await display.stop();
  }
}

await main();
