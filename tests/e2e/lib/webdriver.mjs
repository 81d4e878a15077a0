// A small WebDriver client over plain HTTP, for WebKitWebDriver.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";

export const DRIVER = process.env.QUEN_E2E_DRIVER ?? "/usr/bin/WebKitWebDriver";

async function freePort() {
  const server = createServer().listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// Polls a condition that lives in another process; resolves with its first truthy value.
export async function waitFor(probe, { timeout = 15000, interval = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ""}`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Every wait of the harness is bounded, so a scenario passes or fails with a message.
export const REQUEST_TIMEOUT_MS = 30000;
const SESSION_START_TIMEOUT_MS = 60000;
const STOP_GRACE_MS = 5000;
const GROUP_EXIT_MS = 10000;

async function request(base, method, path, body, timeout = REQUEST_TIMEOUT_MS) {
  let response, text;
  try {
    response = await fetch(`${base}${path}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeout),
    });
    text = await response.text();
  } catch (error) {
    if (error.name === "TimeoutError") throw new Error(`WebDriver ${method} ${path}: no answer in ${timeout} ms`);
    throw error;
  }
  const payload = text ? JSON.parse(text) : {};
  if (!response.ok) {
    const { error = response.status, message = text } = payload.value ?? {};
    throw new Error(`WebDriver ${method} ${path}: ${error}: ${message}`);
  }
  return payload.value;
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  #call(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  url() {
    return this.#call("GET", "/url");
  }

  title() {
    return this.#call("GET", "/title");
  }

  execute(script, ...args) {
    return this.#call("POST", "/execute/sync", { script, args });
  }

  // The script's last argument is the callback that finishes it.
  executeAsync(script, ...args) {
    return this.#call("POST", "/execute/async", { script, args });
  }

  async screenshot() {
    return Buffer.from(await this.#call("GET", "/screenshot"), "base64");
  }

  // Clicks at a point of the viewport (one with the primary button unless told), through the
  // driver's input actions.
  async clickAt(x, y, button = 0, count = 1) {
    const actions = [{ type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(x), y: Math.round(y) }];
    for (let i = 0; i < count; i++) actions.push({ type: "pointerDown", button }, { type: "pointerUp", button });
    await this.#call("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }],
    });
    await this.#call("DELETE", "/actions");
  }

  // Moves the pointer to a point of the viewport, as a hover.
  async moveTo(x, y) {
    const actions = [{ type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(x), y: Math.round(y) }];
    await this.#call("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }],
    });
  }

  // Keys held down in order and released in reverse (a modifier first: "\uE009" is Control).
  async pressChord(...keys) {
    const actions = [
      ...keys.map((value) => ({ type: "keyDown", value })),
      ...[...keys].reverse().map((value) => ({ type: "keyUp", value })),
    ];
    await this.#call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.#call("DELETE", "/actions");
  }

  // One key pressed and released in the focused element, through the driver's input actions.
  async pressKey(key) {
    const actions = [{ type: "keyDown", value: key }, { type: "keyUp", value: key }];
    await this.#call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.#call("DELETE", "/actions");
  }

  // Types a text into the focused element, every character pressed and released, in one request.
  async typeText(text) {
    const actions = [...text].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
    await this.#call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.#call("DELETE", "/actions");
  }

  delete(timeout = REQUEST_TIMEOUT_MS) {
    return request(this.base, "DELETE", `/session/${this.id}`, undefined, timeout);
  }
}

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

// Live (not zombie) processes of a process group, read from /proc.
function groupAlive(group) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue;
    }
    // pid (comm) state ppid pgrp …: comm may hold spaces, so read after its closing bracket.
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(pgrp) === group && state !== "Z") return true;
  }
  return false;
}

function signalGroup(group, signal) {
  try {
    process.kill(-group, signal);
  } catch {
    // the group is gone already
  }
}

// One driver process per program under test: the program inherits the driver's environment.
// The driver leads a process group of its own that holds the program and its web processes,
// so stopping it never leaves one of them holding the output pipes (and this process) open.
// Groups still running when this process ends (a scenario file cut off by its timeout).
const liveGroups = new Set();
process.on("exit", () => {
  for (const group of liveGroups) signalGroup(group, "SIGKILL");
});

export class Driver {
  static async start({ env = process.env } = {}) {
    const port = await freePort();
    const child = spawn(DRIVER, [`--port=${port}`], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    const exited = once(child, "exit").then(([code, signal]) => {
      throw new Error(`${DRIVER} exited (${signal ?? code}) before it was ready`);
    });
    exited.catch(() => {});
    const driver = new Driver(child, `http://127.0.0.1:${port}`);
    try {
      await Promise.race([
        exited,
        waitFor(() => request(driver.base, "GET", "/status").then((s) => s.ready), {
          what: "WebKitWebDriver to listen",
        }),
      ]);
    } catch (error) {
      await driver.stop();
      throw error;
    }
    return driver;
  }

  constructor(child, base) {
    this.child = child;
    liveGroups.add(child.pid);
    this.base = base;
    // The browser inherits the driver's output: keep it, so scenarios can read the program's log.
    this.output = "";
    for (const [stream, sink] of [[child.stdout, process.stdout], [child.stderr, process.stderr]]) {
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        this.output += chunk;
        sink.write(chunk);
      });
    }
  }

  async newSession(capabilities) {
    const value = await request(
      this.base,
      "POST",
      "/session",
      { capabilities: { alwaysMatch: capabilities } },
      SESSION_START_TIMEOUT_MS,
    );
    return new Session(this.base, value.sessionId);
  }

  // Ends the driver, then gives the rest of its group (the program finishing its exit) a
  // bounded time before killing it; always returns.
  async stop() {
    const group = this.child.pid;
    if (!(await exitedWithin(this.child, 0))) {
      this.child.kill("SIGTERM");
      if (!(await exitedWithin(this.child, STOP_GRACE_MS))) {
        this.child.kill("SIGKILL");
        await exitedWithin(this.child, STOP_GRACE_MS);
      }
    }
    const deadline = Date.now() + GROUP_EXIT_MS;
    while (group && groupAlive(group) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    if (group && groupAlive(group)) {
      process.stderr.write(`e2e: the program did not end ${GROUP_EXIT_MS} ms after its driver; killing it\n`);
      signalGroup(group, "SIGKILL");
    }
    liveGroups.delete(group);
    this.child.stdout.destroy();
    this.child.stderr.destroy();
  }
}
