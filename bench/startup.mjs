#!/usr/bin/env node
// Start-up: from starting the process to its window being mapped, which the page asks for
// with window_reveal once its first screen is ready: the home screen, as on every start after
// the first. The moment comes from the X server:
// the window manager lists a window in _NET_CLIENT_LIST as it maps it, and `xprop -spy`
// reports the change at once, with no polling interval in the figure.
// With --peer, another GTK media player (Celluloid) starts on the same 720p clip in the same
// run, launches taking turns, and the ratio of the medians is printed. With --reference, a bare
// WebKitGTK window that shows an empty page (bench_bare_webview) takes its turn too: the floor of
// any window that shows a web page here.
// Usage: node bench/startup.mjs --quen <path to quen> [--runs N] [--peer <path to celluloid>]
//          [--reference <path to bench_bare_webview>]
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs, promisify } from "node:util";
import { privateDisplay, windowManagerReady } from "./lib/display.mjs";
import { spawnProgram, stopProgram } from "./lib/processes.mjs";
import { executable } from "./lib/cli.mjs";
import { benchFolder, dataFolder, OFFLINE_ENDPOINTS } from "./lib/fixtures.mjs";
import { fixed, loadLine, summary } from "./lib/stats.mjs";

const run = promisify(execFile);
const WATCHDOG_LINE = "UI did not show the window";
// Logged once the native side is up, before the page loads: splits the figure in two.
const SETUP_LINE = "setup: ";
const WINDOW_ID = /0x[0-9a-f]+/i;

function options() {
  const { values } = parseArgs({
    options: {
      quen: { type: "string" },
      runs: { type: "string", default: "10" },
      peer: { type: "string" },
      reference: { type: "string" },
    },
  });
  const usage =
    "startup.mjs --quen <path to quen> [--runs N] [--peer <path to celluloid>] [--reference <path to bench_bare_webview>]";
  const binary = executable(values.quen, usage);
  const peer = values.peer ? executable(values.peer, usage) : null;
  const reference = values.reference ? executable(values.reference, usage) : null;
  return { binary, peer, reference, runs: Math.max(1, Number(values.runs)) };
}

// Each change of the managed-window list, as the time it was seen and the text xprop printed.
async function spyClientList(env) {
  const child = spawn("xprop", ["-root", "-spy", "_NET_CLIENT_LIST"], {
    env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  const lines = createInterface({ input: child.stdout });
  const waiters = [];
  lines.on("line", (text) => {
    const seen = performance.now();
    waiters.shift()?.({ seen, text });
  });
  const next = () => new Promise((resolveLine) => waiters.push(resolveLine));
  await next(); // xprop prints the current value first
  return { next, stop: () => stop(child) };
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.kill("SIGTERM");
  await exited;
}

function withTimeout(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function firstWindow(spy) {
  for (;;) {
    const change = await spy.next();
    if (WINDOW_ID.test(change.text)) return change.seen;
  }
}

// A 720p clip for both players' command lines.
async function makeClip(dir) {
  const path = join(dir, "clip-720p.mp4");
  if (!existsSync(path)) {
    await run("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=5",
      "-f", "lavfi", "-i", "sine=frequency=440:duration=5", "-c:v", "libx264", "-preset", "veryfast",
      "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path]);
  }
  return path;
}

// One launch with a data folder of its own (the font cache and the peer's settings are shared): milliseconds to the setup log line and
// to the mapped window, and whether the program's watchdog showed it in place of the page.
async function launch(binary, env, args = []) {
  const dir = benchFolder("startup");
  const dataDir = dataFolder(dir);
  const spy = await spyClientList(env);
  let output = "";
  try {
    const started = performance.now();
    const quen = spawnProgram(binary, args, {
      env: {
        ...env,
        ...OFFLINE_ENDPOINTS,
        QUEN_DATA_DIR: dataDir,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let setup = NaN;
    quen.stdout.setEncoding("utf8").on("data", (chunk) => {
      output += chunk;
      if (Number.isNaN(setup) && output.includes(SETUP_LINE)) setup = performance.now() - started;
    });
    quen.stderr.resume();
    const exited = once(quen, "exit").then(([code, signal]) => {
      throw new Error(`quen exited (${signal ?? code}) before its window showed:\n${output}`);
    });
    try {
      const mapped = Promise.race([firstWindow(spy), exited]);
      const shown = await withTimeout(mapped, 30000, "the window");
      return { ms: shown - started, setup, watchdog: output.includes(WATCHDOG_LINE) };
    } finally {
      exited.catch(() => {});
      await stopProgram(quen);
    }
  } finally {
    await spy.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const { binary, peer, reference, runs } = options();
  const display = await privateDisplay();
  const clipDir = mkdtempSync(join(tmpdir(), "quen-bench-clip-"));
  try {
    await windowManagerReady(display.env);
    const clip = peer ? [await makeClip(clipDir)] : [];
    // Warms the disk cache and the display; not counted.
    await launch(binary, display.env, clip);
    if (peer) await launch(peer, display.env, clip);
    if (reference) await launch(reference, display.env);
    const results = [];
    const peers = [];
    const references = [];
    for (let i = 0; i < runs; i += 1) {
      results.push(await launch(binary, display.env, clip));
      if (peer) peers.push(await launch(peer, display.env, clip));
      if (reference) references.push(await launch(reference, display.env));
    }
    console.log(loadLine());
    const s = summary(results.map((r) => r.ms));
    const setup = summary(results.map((r) => r.setup));
    const watchdog = results.filter((r) => r.watchdog).length;
    console.log(
      `startup_ms median=${fixed(s.median, 1)} min=${fixed(s.min, 1)} max=${fixed(s.max, 1)} ` +
        `to_setup_median=${fixed(setup.median, 1)} runs=${s.n} shown_by_watchdog=${watchdog} ` +
        `(goal: median < 300)`,
    );
    if (peer) {
      const p = summary(peers.map((r) => r.ms));
      console.log(
        `startup_peer_ms celluloid_median=${fixed(p.median, 1)} min=${fixed(p.min, 1)} max=${fixed(p.max, 1)} ` +
          `quen_median=${fixed(s.median, 1)} ratio=${fixed(s.median / p.median, 2)} (goal: ratio <= 1.0)`,
      );
    }
    if (reference) {
      const r = summary(references.map((x) => x.ms));
      const overPeer = peer
        ? ` bare_over_celluloid=${fixed(r.median / summary(peers.map((x) => x.ms)).median, 2)}`
        : "";
      console.log(
        `startup_reference_ms bare_webkit_median=${fixed(r.median, 1)} min=${fixed(r.min, 1)} max=${fixed(r.max, 1)}` +
          `${overPeer} quen_over_bare=${fixed(s.median / r.median, 2)} (goal: quen_over_bare <= 1.25)`,
      );
    }
  } finally {
    rmSync(clipDir, { recursive: true, force: true });
    await display.stop();
  }
}

await main();
