// A second launch while the first is still starting: two real processes of the program. The
// first is frozen as soon as it holds the single-instance socket, the two later launches
// connect to it in a known order, then it goes on; their files and view must reach the page
// once it listens, in order, and nothing may be lost.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeDataDir, Quen, runtimeDirOf } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const IDENTIFIER = "net.tarnwick.quen";
const LAUNCH_EXIT_MS = 60000;

let quen;
let started;
let fixtures;
const launches = [];
// Set while the first program is stopped, so a failure never leaves it frozen.
let frozen = null;

// The first program: the process running the binary under this test's own runtime folder.
function firstProgram(binary, runtimeDir) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== binary) continue;
      const environ = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (environ.includes(`XDG_RUNTIME_DIR=${runtimeDir}`)) return Number(name);
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return null;
}

// Connections to the socket that the listening program has not accepted yet: the kernel lists
// the listener and each of them under the socket's path.
function pendingConnections(socket) {
  const lines = readFileSync("/proc/net/unix", "utf8").split("\n");
  return lines.filter((line) => line.endsWith(` ${socket}`)).length - 1;
}

// A later launch as a desktop starts it: its own process, the files relative to its folder.
function secondLaunch(binary, env, cwd, args) {
  const child = spawn(binary, args, { env, cwd, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
  const ended = new Promise((done) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), LAUNCH_EXIT_MS);
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      done({ code, signal, at: Date.now(), stderr });
    });
  });
  return { child, ended };
}

before(async () => {
  const binary = realpathSync(process.env.QUEN_E2E_BIN ?? "");
  const dataDir = makeDataDir();
  const runtimeDir = runtimeDirOf(dataDir);
  const socket = join(runtimeDir, "quen", `${IDENTIFIER}.sock`);
  fixtures = join(dataDir, "media");
  mkdirSync(fixtures);
  for (const file of ["one.mp4", "two b.mp4", "three.mp4"]) writeFileSync(join(fixtures, file), "");
  const booting = Quen.start({ singleInstance: true, dataDir });
  booting.catch(() => {});
  try {
    const pid = await waitFor(() => existsSync(socket) && firstProgram(binary, runtimeDir), {
      timeout: 60000,
      interval: 10,
      what: "the first program's single-instance socket",
    });
    const env = readEnvironment(pid);
    delete env.QUEN_ALLOW_AUTOMATION;
    process.kill(pid, "SIGSTOP");
    frozen = pid;
    try {
      launches.push(secondLaunch(binary, env, fixtures, ["one.mp4", "two b.mp4"]));
      await waitFor(() => pendingConnections(socket) >= 1, { timeout: 30000, interval: 10, what: "the second launch to connect" });
      launches.push(secondLaunch(binary, env, fixtures, ["--view", "music", "three.mp4"]));
      await waitFor(() => pendingConnections(socket) >= 2, { timeout: 30000, interval: 10, what: "the third launch to connect" });
    } finally {
      process.kill(pid, "SIGCONT");
      frozen = null;
    }
    started = await Promise.all(launches.map((l) => l.ended));
  } finally {
    // Whatever failed above, the program is closed in after().
    quen = await booting.catch(() => null);
  }
  if (!quen) await booting;
  await quen.loaded();
});

after(async () => {
  if (frozen) process.kill(frozen, "SIGCONT");
  for (const { child } of launches) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  await quen?.close();
});

function readEnvironment(pid) {
  const env = {};
  for (const entry of readFileSync(`/proc/${pid}/environ`, "utf8").split("\0")) {
    const at = entry.indexOf("=");
    if (at > 0) env[entry.slice(0, at)] = entry.slice(at + 1);
  }
  return env;
}

const eventMarks = (name) =>
  quen.session.execute("return performance.getEntriesByName(arguments[0]).map((m) => m.detail)", name);

test("the later launches hand over to the running program and end at once", () => {
  for (const [i, ended] of started.entries())
    assert.deepEqual([ended.code, ended.signal], [0, null], `launch ${i + 2} ended ${ended.signal ?? ended.code}: ${ended.stderr}`);
});

test("their files and view reach the page once it listens, in the order they came", async () => {
  await waitFor(async () => (await eventMarks("event:launch-action")).length > 0, {
    timeout: 60000,
    what: "the held launch action to reach the page",
  });
  // The launches were in before the page asked for its own launch files: they were held.
  const asked = await quen.markTime("quen:launch-args");
  assert.ok(asked !== null, "the page never asked for its launch files");
  for (const [i, ended] of started.entries())
    assert.ok(ended.at < asked, `launch ${i + 2} ended ${Math.round(ended.at - asked)} ms after the page listened`);
  assert.deepEqual(await eventMarks("event:open-files"), [
    [join(fixtures, "one.mp4"), join(fixtures, "two b.mp4")],
    [join(fixtures, "three.mp4")],
  ]);
  assert.deepEqual(await eventMarks("event:launch-action"), [{ kind: "view", view: "music" }]);
});
