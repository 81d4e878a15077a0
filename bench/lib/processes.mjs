// A program under test started in a process group of its own, so that stopping it also waits
// for its helpers: WebKit's web and network processes outlive the program for a moment and
// still write to its data folder, which is removed right after.
import { spawn } from "node:child_process";
import { once } from "node:events";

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

// kill -9 of the program, as a crash or the user's kill ends it; resolves once its group is gone
// (the helpers end by themselves once the program is gone), or after a grace period.
export async function killProgram(child) {
  killGroup(child.pid, "SIGKILL");
  const deadline = performance.now() + GRACE_MS;
  while (groupAlive(child.pid) && performance.now() < deadline) await pause(20);
}
