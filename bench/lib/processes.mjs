// A program under test started in a process group of its own, so that stopping it also waits
// for its helpers: WebKit's web and network processes outlive the program for a moment and
// still write to its data folder, which is removed right after.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { readdirSync, readFileSync } from "node:fs";

const GRACE_MS = 5000;

export function spawnProgram(binary, args, options) {
  return spawn(binary, args, { ...options, detached: true });
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (error) {
    return error.code === "EPERM";
  }
}

function killGroup(pgid, signal) {
  try {
    process.kill(-pgid, signal);
  } catch {
    // Already gone.
  }
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// SIGTERM, then SIGKILL after a grace period; resolves once no process of the group is left,
// or once the group outlived a SIGKILL by a second (a zombie nobody reaps).
export async function stopProgram(child) {
  if (child.exitCode === null && child.signalCode === null) {
    const exited = once(child, "exit");
    child.kill("SIGTERM");
    const late = setTimeout(() => child.kill("SIGKILL"), GRACE_MS);
    await exited;
    clearTimeout(late);
  }
  const deadline = performance.now() + GRACE_MS;
  while (groupAlive(child.pid) && performance.now() < deadline) await pause(20);
  if (!groupAlive(child.pid)) return;
  killGroup(child.pid, "SIGKILL");
  for (let waited = 0; groupAlive(child.pid) && waited < 1000; waited += 20) await pause(20);
}

// Every live process as pid → { ppid, name }.
export function processTable() {
  const table = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (state !== "Z") table.set(Number(entry), { ppid: Number(ppid), name });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

// A process and every process under it, as { pid, name }.
export function processTree(root, table = processTable()) {
  const found = [root];
  for (let i = 0; i < found.length; i += 1)
    for (const [pid, { ppid }] of table) if (ppid === found[i]) found.push(pid);
  return found.map((pid) => ({ pid, name: table.get(pid)?.name ?? "?" }));
}

// A figure in kB from one of a process's /proc files, 0 once it is gone.
function procKb(file, pattern) {
  try {
    const match = pattern.exec(readFileSync(file, "utf8"));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

// A process's proportional set size in kB.
export const pssKb = (pid) => procKb(`/proc/${pid}/smaps_rollup`, /^Pss:\s+(\d+) kB/m);

// A process's resident set in kB.
export const rssKb = (pid) => procKb(`/proc/${pid}/status`, /^VmRSS:\s+(\d+) kB/m);

// kill -9 of the program, as a crash or the user's kill ends it; resolves once its group is gone
// (the helpers end by themselves once the program is gone), or after a grace period.
export async function killProgram(child) {
  killGroup(child.pid, "SIGKILL");
  const deadline = performance.now() + GRACE_MS;
  while (groupAlive(child.pid) && performance.now() < deadline) await pause(20);
}

// The program started by the driver whose environment names this data folder, and every process
// under it: the program and its web and network processes.
export function programTree(data) {
  const table = processTable();
  const ours = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`QUEN_DATA_DIR=${data}`);
    } catch {
      return false;
    }
  };
  const root = [...table].find(([pid, { name }]) => name === "WebKitWebDriver" && ours(pid))?.[0];
  if (root === undefined) throw new Error("the program's driver was not found");
  return processTree(root, table).slice(1);
}

const isWebProcess = (p) => p.name.startsWith("WebKitWebProces");

// The program's memory in MB by `measure` (pssKb or rssKb): the program's own processes, and
// its web processes.
export function programMemory(data, measure = pssKb) {
  const tree = programTree(data);
  const mb = (list) => list.reduce((n, p) => n + measure(p.pid), 0) / 1024;
  return { program: mb(tree.filter((p) => !p.name.startsWith("WebKit"))), web: mb(tree.filter(isWebProcess)) };
}
