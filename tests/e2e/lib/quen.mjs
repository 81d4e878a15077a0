// Starts the real program under WebKitWebDriver, each with its own data folder.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver, waitFor } from "./webdriver.mjs";

export const APP_ORIGIN = "quen://app/";
const SESSION_END_TIMEOUT_MS = 20000;
const REVEAL_TIMEOUT_MS = 60000;
// The outside services the program asks at start, on a closed loopback port: the station list,
// which the frame loads on mount, and the once-a-day update check. Never the real ones.
export const OFFLINE_ENDPOINTS = {
  QUEN_RADIO_BROWSER: "http://127.0.0.1:9/json",
  QUEN_UPDATE_PAGE: "http://127.0.0.1:9/programs/quen-player",
};

// The program shows a window the page has not revealed this long after its setup ends.
export const WATCHDOG_LINE = "UI did not show the window";
const WATCHDOG_MS = 4000;
// Logged (in UTC, to the second) as the setup ends, just before the watchdog is armed.
const SETUP_LINE = /^\[(\d{4})-(\d\d)-(\d\d)\]\[(\d\d):(\d\d):(\d\d)\]\[app\]\[INFO\] setup: /m;

// The state and process group of a process ({ state, pgrp }), or null once it is gone.
export function processStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    const [state, , pgrp] = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { state, pgrp: Number(pgrp) };
  } catch {
    return null;
  }
}

function executableOf(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}

function visibleWindowsOf(pid) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)]).toString().split("\n").filter(Boolean);
  } catch {
    return []; // xdotool ends with 1 while there is none
  }
}

function isDialog(id) {
  try {
    return /_NET_WM_WINDOW_TYPE_DIALOG/.test(execFileSync("xprop", ["-id", id, "_NET_WM_WINDOW_TYPE"]).toString());
  } catch {
    return false; // gone meanwhile
  }
}

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the scenarios through tests/e2e/run.mjs`);
  return value;
}

export function outputDir() {
  const dir = required("QUEN_E2E_OUT");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The folder a program under test keeps everything in; removed when it closes.
export function makeDataDir() {
  return mkdtempSync(join(tmpdir(), "quen-e2e-"));
}

// Where a single-instance program (Quen.start with singleInstance) keeps its socket.
export function runtimeDirOf(dataDir) {
  return join(dataDir, "runtime");
}

// The private home a program started with that data folder runs under.
export function homeOf(dataDir) {
  return join(dataDir, "home");
}

export class Quen {
  // With `singleInstance` the program runs as a user starts it (no QUEN_DATA_DIR): one instance
  // per runtime folder, its data under its private home.
  // `dataDir` (made with makeDataDir) lets a scenario know the folders before the program starts.
  static async start({ args = [], env = {}, singleInstance = false, dataDir = makeDataDir() } = {}) {
    const binary = required("QUEN_E2E_BIN");
    const driverEnv = {
      ...process.env,
      ...(singleInstance ? { XDG_RUNTIME_DIR: runtimeDirOf(dataDir) } : { QUEN_DATA_DIR: dataDir }),
      QUEN_ALLOW_AUTOMATION: "1",
      // Screenshots, caches, the desktop registration and recent files go to the user's folders:
      // never the developer's.
      HOME: homeOf(dataDir),
      XDG_CACHE_HOME: join(dataDir, "xdg-cache"),
      XDG_DATA_HOME: join(dataDir, "xdg-data"),
      XDG_CONFIG_HOME: join(dataDir, "xdg-config"),
      XDG_STATE_HOME: join(dataDir, "xdg-state"),
      ...OFFLINE_ENDPOINTS, // a scenario that serves its own passes it in `env`
      ...env,
    };
    delete driverEnv.XDG_CURRENT_DESKTOP;
    mkdirSync(driverEnv.HOME, { recursive: true, mode: 0o700 });
    if (singleInstance) {
      delete driverEnv.QUEN_DATA_DIR;
      mkdirSync(driverEnv.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    }
    let driver;
    try {
      driver = await Driver.start({ env: driverEnv });
      // No later than the program's start: the earliest moment its watchdog can be armed.
      const requestedAt = Date.now();
      const session = await driver.newSession({
        "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
      });
      return new Quen(driver, session, dataDir, { env: driverEnv, requestedAt });
    } catch (error) {
      await driver?.stop();
      rmSync(dataDir, { recursive: true, force: true });
      throw error;
    }
  }

  constructor(driver, session, dataDir, { env, requestedAt }) {
    this.driver = driver;
    this.session = session;
    this.dataDir = dataDir;
    this.env = env;
    this.requestedAt = requestedAt;
  }

  // Wall-clock time (ms since the epoch) of a performance mark of the page, or null.
  markTime(name) {
    return this.session.execute(
      "const m = performance.getEntriesByName(arguments[0])[0]; return m ? performance.timeOrigin + m.startTime : null",
      name,
    );
  }

  // Whether the page revealed the window itself. Throws when the program's watchdog showed it
  // although the page had asked before the watchdog could fire: the page's reveal failed.
  // When the page asked later than that (a slow boot on a loaded machine), the watchdog was
  // right to show the window and nothing can be told: `judged` is false then.
  async revealed() {
    const shown = await waitFor(() => this.markTime("quen:shown"), {
      timeout: REVEAL_TIMEOUT_MS,
      what: "the page to mark its reveal",
    });
    const log = this.log();
    const bootMs = Math.round(shown - this.requestedAt);
    if (!log.includes(WATCHDOG_LINE)) return { judged: true, bootMs };
    const setup = SETUP_LINE.exec(log);
    const setupAt = setup ? Date.UTC(+setup[1], +setup[2] - 1, +setup[3], +setup[4], +setup[5], +setup[6]) : 0;
    const earliestFire = Math.max(this.requestedAt, setupAt) + WATCHDOG_MS;
    if (shown < earliestFire)
      throw new Error(
        `the watchdog showed the window although the page revealed it ${Math.round(earliestFire - shown)} ms ` +
          `before the watchdog could fire (page boot ${bootMs} ms)`,
      );
    return { judged: false, bootMs };
  }

  // The document at the app's origin has finished loading.
  async loaded() {
    await waitFor(
      async () =>
        (await this.session.url()).startsWith(APP_ORIGIN) &&
        (await this.session.execute("return document.readyState")) === "complete",
      { what: `the page at ${APP_ORIGIN} to load` },
    );
  }

  // The program itself, in the driver's process group (its web processes are there too); false
  // until it runs.
  programPid() {
    const binary = realpathSync(required("QUEN_E2E_BIN"));
    for (const name of readdirSync("/proc")) {
      if (!/^\d+$/.test(name)) continue;
      const s = processStat(name);
      if (s && s.pgrp === this.driver.child.pid && s.state !== "Z" && executableOf(name) === binary) return Number(name);
    }
    return false;
  }

  // The id of a dialog window the program shows (its file chooser), false while none shows. Found
  // by process and window type: its title is translated, and an X client under a POSIX locale
  // cannot read a Korean one.
  dialogWindow() {
    const pid = this.programPid();
    return (pid && visibleWindowsOf(pid).find(isDialog)) || false;
  }

  // What the program has written to its standard output and error so far.
  log() {
    return this.driver.output;
  }

  // A command through the page's bridge: { ok: value } or { error: text }.
  invoke(cmd, args = {}) {
    return this.session.execute(
      `return window.__QUEN__.invoke(arguments[0], arguments[1]).then(
         (ok) => ({ ok: ok ?? null }),
         (error) => ({ error: String(error) }))`,
      cmd,
      args,
    );
  }

  async screenshot(name) {
    const path = join(outputDir(), `${name}.png`);
    const png = await this.session.screenshot();
    writeFileSync(path, png);
    return { path, png };
  }

  // The frame menu's "끝내기", as a user ends the program: the page saves what it holds, the
  // window closes and the program's exit writes its documents. Resolves once it has ended.
  async quit() {
    try {
      await this.session.execute("setTimeout(() => window.__quen.closeWindow(), 100); return 1;").catch(() => {});
      await waitFor(async () => !(await this.session.execute("return 1").then(() => true, () => false)), {
        what: "the program to end",
        timeout: 30000,
      });
    } finally {
      await this.driver.stop();
      rmSync(this.dataDir, { recursive: true, force: true });
    }
  }

  async close() {
    try {
      await this.session.delete(SESSION_END_TIMEOUT_MS);
    } catch (error) {
      // Closing the window ends the program, which can outrun the driver's own clean-up; a
      // driver that does not answer is stopped below all the same.
      if (!/no such window/.test(error.message)) process.stderr.write(`e2e: ending the session: ${error.message}\n`);
    } finally {
      await this.driver.stop();
      rmSync(this.dataDir, { recursive: true, force: true });
    }
  }
}
