#!/usr/bin/env node
// Starts the program again and again under load, each start after a kill -9 of the one before,
// and counts the starts that showed a window: a start that hangs (a deadlock in the window's
// set-up) shows none. The window is looked for by the program's process id (xdotool), on a
// private display.
// Usage: node bench/start_soak.mjs --quen <path to quen> [--starts N] [--busy N]
//   --busy: busy processes beside the program (default: the cores plus five, a load of about
//   twenty on fifteen cores).
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, rmSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { parseArgs, promisify } from "node:util";
import { executable } from "./lib/cli.mjs";
import { privateDisplay, windowManagerReady } from "./lib/display.mjs";
import { benchFolder, dataFolder, OFFLINE_ENDPOINTS } from "./lib/fixtures.mjs";
import { killProgram, spawnProgram } from "./lib/processes.mjs";
import { fixed, loadLine, summary } from "./lib/stats.mjs";

const run = promisify(execFile);
// A start that has shown no window by then is counted as hung (its stacks are printed).
const HUNG_MS = 60000;
const POLL_MS = 100;
// A hung start may hold a grab of the X server, which then answers no other client: each look
// for the window gives up after this.
const LOOK_MS = 10000;

function options() {
  const { values } = parseArgs({
    options: {
      quen: { type: "string" },
      starts: { type: "string", default: "300" },
      busy: { type: "string", default: String(availableParallelism() + 5) },
    },
  });
  return {
    binary: executable(values.quen, "start_soak.mjs --quen <path to quen> [--starts N] [--busy N]"),
    starts: Math.max(1, Number(values.starts)),
    busy: Math.max(0, Number(values.busy)),
  };
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function busyProcesses(count) {
  return Array.from({ length: count }, () =>
    spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }),
  );
}

async function visibleWindow(pid, env) {
  try {
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], {
      env,
      timeout: LOOK_MS,
      killSignal: "SIGKILL",
    });
    return stdout.trim().length > 0;
  } catch {
    return false; // xdotool ends with 1 while there is none, or was stopped
  }
}

// Where a hung start stands, for the report: every thread's stack of the program.
async function stacks(pid) {
  try {
    const { stdout } = await run("gdb", ["-p", String(pid), "-batch", "-ex", "thread apply all bt 12"], {
      timeout: 60000,
      maxBuffer: 1 << 24,
    });
    return stdout.split("\n").filter((line) => /^(#|Thread )/.test(line)).join("\n");
  } catch (error) {
    return `no stacks: ${error.message}`;
  }
}

// One start: milliseconds until the window showed, or null when none showed in HUNG_MS.
async function start(binary, env, number) {
  const program = spawnProgram(binary, [], { env, stdio: ["ignore", "ignore", "ignore"] });
  const exited = once(program, "exit");
  let ended = false;
  exited.then(() => (ended = true));
  const began = performance.now();
  try {
    while (performance.now() - began < HUNG_MS && !ended) {
      if (await visibleWindow(program.pid, env)) return performance.now() - began;
      await pause(POLL_MS);
    }
    if (!ended) console.log(`hung start ${number}, pid ${program.pid}:\n${await stacks(program.pid)}`);
    return null;
  } finally {
    await killProgram(program);
  }
}

async function main() {
  const { binary, starts, busy } = options();
  const display = await privateDisplay();
  const dir = benchFolder("start-soak");
  const runtime = join(dir, "runtime");
  mkdirSync(runtime, { mode: 0o700 });
  // One data folder for every start, as a user's stays across a kill.
  const env = {
    ...display.env,
    ...OFFLINE_ENDPOINTS,
    QUEN_DATA_DIR: dataFolder(dir),
    XDG_RUNTIME_DIR: runtime,
    XDG_CACHE_HOME: join(dir, "cache"),
  };
  const load = busyProcesses(busy);
  const shown = [];
  let hung = 0;
  try {
    await windowManagerReady(display.env);
    for (let i = 0; i < starts; i += 1) {
      const ms = await start(binary, env, i + 1);
      if (ms === null) hung += 1;
      else shown.push(ms);
    }
    console.log(loadLine());
    console.log(`start_soak shown=${shown.length} of ${starts} hung=${hung} busy=${busy}`);
    const s = summary(shown);
    console.log(`start_soak_window_ms median=${fixed(s.median, 0)} p95=${fixed(s.p95, 0)} max=${fixed(s.max, 0)}`);
  } finally {
    for (const child of load) child.kill("SIGKILL");
    rmSync(dir, { recursive: true, force: true });
    await display.stop();
  }
}

await main();
