// A small WebDriver client over plain HTTP, for WebKitWebDriver.
import { spawn } from "node:child_process";
import { once } from "node:events";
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

async function request(base, method, path, body) {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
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

  delete() {
    return this.#call("DELETE", "");
  }
}

// One driver process per program under test: the program inherits the driver's environment.
export class Driver {
  static async start({ env = process.env } = {}) {
    const port = await freePort();
    const child = spawn(DRIVER, [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
    const exited = once(child, "exit").then(([code, signal]) => {
      throw new Error(`${DRIVER} exited (${signal ?? code}) before it was ready`);
    });
    exited.catch(() => {});
    const driver = new Driver(child, `http://127.0.0.1:${port}`);
    await Promise.race([
      exited,
      waitFor(() => request(driver.base, "GET", "/status").then((s) => s.ready), {
        what: "WebKitWebDriver to listen",
      }),
    ]);
    return driver;
  }

  constructor(child, base) {
    this.child = child;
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
    const value = await request(this.base, "POST", "/session", {
      capabilities: { alwaysMatch: capabilities },
    });
    return new Session(this.base, value.sessionId);
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = once(this.child, "exit");
    this.child.kill("SIGTERM");
    await exited;
  }
}
