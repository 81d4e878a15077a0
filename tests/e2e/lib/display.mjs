// A private X display (Xvfb with openbox, for focus and minimize) and session bus, when the
// environment has none of its own.
import { spawn } from "node:child_process";
import { once } from "node:events";

const STOP_GRACE_MS = 5000;
const START_TIMEOUT_MS = 30000;

function exitedWithin(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// Bounded: a child that ignores SIGTERM is killed.
async function stopChild(child) {
  if (await exitedWithin(child, 0)) return;
  child.kill("SIGTERM");
  if (await exitedWithin(child, STOP_GRACE_MS)) return;
  child.kill("SIGKILL");
  await exitedWithin(child, STOP_GRACE_MS);
}

// Reads the first line a child writes to the given pipe.
async function firstLine(child, stream, what) {
  let text = "";
  const failed = once(child, "exit").then(([code]) => {
    throw new Error(`${what} exited (${code}) before it was ready`);
  });
  failed.catch(() => {});
  const line = new Promise((resolve) => {
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.split("\n")[0].trim());
    });
  });
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} was not ready in ${START_TIMEOUT_MS} ms`)), START_TIMEOUT_MS);
  });
  try {
    return await Promise.race([line, failed, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Xvfb picks a free display number itself and tells it through -displayfd.
async function startXvfb() {
  const xvfb = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
    { stdio: ["ignore", "ignore", "inherit", "pipe"] },
  );
  const number = await firstLine(xvfb, xvfb.stdio[3], "Xvfb");
  return { child: xvfb, display: `:${number}` };
}

async function startBus(env) {
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  return { child: bus, address: await firstLine(bus, bus.stdout, "dbus-daemon") };
}

// Returns the environment to run the programs under and a stop function.
export async function prepareDisplay(base = process.env) {
  const children = [];
  const env = { ...base, NO_AT_BRIDGE: "1" };
  try {
    if (!env.DISPLAY) {
      const xvfb = await startXvfb();
      children.push(xvfb.child);
      env.DISPLAY = xvfb.display;
      delete env.WAYLAND_DISPLAY;
      children.push(spawn("openbox", [], { env, stdio: "ignore" }));
    }
    if (!env.DBUS_SESSION_BUS_ADDRESS) {
      const bus = await startBus(env);
      children.push(bus.child);
      env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    }
  } catch (error) {
    await Promise.all(children.reverse().map(stopChild));
    throw error;
  }
  return { env, stop: () => Promise.all(children.reverse().map(stopChild)) };
}
