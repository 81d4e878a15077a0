#!/usr/bin/env node
// Memory at rest: the proportional set size (PSS, /proc/PID/smaps_rollup) of all of a program's
// processes (the program, its web and network processes), 8 s after its window appeared with
// nothing playing: this program on its home screen, and Celluloid in the same run for the ratio.
// With --reference, a bare WebKitGTK window on an empty page (bench_bare_webview) as the floor.
// Usage: node bench/memory.mjs --quen <path to quen> [--peer <path to celluloid>] [--runs N]
//          [--reference <path to bench_bare_webview>]
import { execFile } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";
import { parseArgs, promisify } from "node:util";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { processTree, pssKb, spawnProgram, stopProgram } from "./lib/processes.mjs";
import { executable } from "./lib/cli.mjs";
import { benchFolder, dataFolder, OFFLINE_ENDPOINTS } from "./lib/fixtures.mjs";
import { fixed, loadLine, median } from "./lib/stats.mjs";

const run = promisify(execFile);
const REST_MS = 8000;

function options() {
  const { values } = parseArgs({
    options: {
      quen: { type: "string" },
      peer: { type: "string" },
      reference: { type: "string" },
      runs: { type: "string", default: "3" },
    },
  });
  const usage =
    "memory.mjs --quen <path to quen> [--peer <path to celluloid>] [--runs N] [--reference <path to bench_bare_webview>]";
  return {
    binary: executable(values.quen, usage),
    peer: values.peer ? executable(values.peer, usage) : null,
    reference: values.reference ? executable(values.reference, usage) : null,
    runs: Math.max(1, Number(values.runs)),
  };
}

const tree = (root) => processTree(root);

// Where a process's PSS lies, by kind of mapping, in kB.
const KINDS = [
  ["gl", /(libLLVM|swrast_dri|libgallium|libGL|libEGL|libglapi)/],
  ["webkit", /(libwebkit2gtk|libjavascriptcoregtk)/],
  ["libs", /\.so(\.|$)/],
  ["program", /^\/.*\/(quen|celluloid)$/],
  ["shm", /^\/?(SYSV|memfd:|dev\/shm)/],
  ["heap", /^\[heap\]$/],
];
function pssByKind(pid) {
  const kinds = new Map();
  let kind = "anon";
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    return kinds;
  }
  for (const line of text.split("\n")) {
    const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (mapping) {
      const name = mapping[1].trim();
      kind = KINDS.find(([, pattern]) => pattern.test(name))?.[0] ?? (name.startsWith("/") ? "files" : "anon");
      continue;
    }
    const pss = /^Pss:\s+(\d+) kB/.exec(line);
    if (pss) kinds.set(kind, (kinds.get(kind) ?? 0) + Number(pss[1]));
  }
  return kinds;
}

async function clients(env) {
  const { stdout } = await run("xprop", ["-root", "_NET_CLIENT_LIST"], { env });
  return stdout.match(/0x[0-9a-f]+/gi) ?? [];
}

// One program at rest: the PSS of each of its processes, in MB.
async function atRest(binary, env) {
  const dir = benchFolder("memory");
  const child = spawnProgram(binary, [], {
    env: {
      ...env,
      ...OFFLINE_ENDPOINTS,
      QUEN_DATA_DIR: dataFolder(dir),
    },
    stdio: ["ignore", "ignore", "ignore"],
  });
  try {
    // By identity, not count: the previous program's window may still be listed as it goes.
    const before = new Set(await clients(env));
    await waitFor(async () => (await clients(env)).some((id) => !before.has(id)), {
      timeout: 30000,
      what: "the window",
    });
    await new Promise((r) => setTimeout(r, REST_MS));
    if (child.exitCode !== null || child.signalCode !== null)
      throw new Error(`${binary} ended (${child.signalCode ?? child.exitCode}) while at rest`);
    const parts = tree(child.pid).map((p) => ({ ...p, mb: pssKb(p.pid) / 1024, kinds: pssByKind(p.pid) }));
    return { total: parts.reduce((sum, p) => sum + p.mb, 0), parts };
  } finally {
    await stopProgram(child);
    rmSync(dir, { recursive: true, force: true });
  }
}

// Each process's PSS by kind of mapping, in MB, largest first.
function whereItGoes(result) {
  return result.parts
    .map(({ name, mb, kinds }) => {
      const split = [...kinds].sort((a, b) => b[1] - a[1]).map(([kind, kb]) => `${kind}=${fixed(kb / 1024, 0)}`);
      return `  ${name} ${fixed(mb, 0)} MB: ${split.join(" ")}`;
    })
    .join("\n");
}

function describe(result) {
  const byName = new Map();
  for (const p of result.parts) byName.set(p.name, (byName.get(p.name) ?? 0) + p.mb);
  return [...byName].map(([name, mb]) => `${name}=${fixed(mb, 0)}`).join(" ");
}

async function main() {
  const { binary, peer, reference, runs } = options();
  const display = await privateDisplay();
  try {
    const ours = [];
    const theirs = [];
    const floor = [];
    for (let i = 0; i < runs; i += 1) {
      ours.push(await atRest(binary, display.env));
      if (reference) floor.push(await atRest(reference, display.env));
      if (peer) theirs.push(await atRest(peer, display.env));
    }
    const q = median(ours.map((r) => r.total));
    console.log(loadLine());
    console.log(`memory_pss_mb quen_median=${fixed(q, 1)} runs=${runs} last: ${describe(ours.at(-1))}`);
    console.log(whereItGoes(ours.at(-1)));
    if (peer) {
      const c = median(theirs.map((r) => r.total));
      console.log(
        `memory_pss_peer_mb celluloid_median=${fixed(c, 1)} quen_median=${fixed(q, 1)} ` +
          `ratio=${fixed(q / c, 2)} last: ${describe(theirs.at(-1))} (goal: ratio <= 2.0)`,
      );
      console.log(whereItGoes(theirs.at(-1)));
    }
    if (reference) {
      const r = median(floor.map((x) => x.total));
      const ratio = peer ? ` bare_over_celluloid=${fixed(r / median(theirs.map((x) => x.total)), 2)}` : "";
      console.log(
        `memory_pss_reference_mb bare_webkit_median=${fixed(r, 1)} quen_over_bare=${fixed(q / r, 2)}${ratio} (goal: quen_over_bare <= 1.25) ` +
          `last: ${describe(floor.at(-1))}`,
      );
      console.log(whereItGoes(floor.at(-1)));
    }
  } finally {
    await display.stop();
  }
}

await main();
