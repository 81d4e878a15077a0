// Starts the real program under WebKitWebDriver, each with its own data folder.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver, waitFor } from "./webdriver.mjs";

export const APP_ORIGIN = "quen://app/";
const SESSION_END_TIMEOUT_MS = 20000;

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

export class Quen {
  static async start({ args = [], env = {} } = {}) {
    const binary = required("QUEN_E2E_BIN");
    const dataDir = mkdtempSync(join(tmpdir(), "quen-e2e-"));
    const driverEnv = {
      ...process.env,
      QUEN_DATA_DIR: dataDir,
      QUEN_ALLOW_AUTOMATION: "1",
      // The program registers itself and its recent files with the desktop: never the developer's.
      XDG_DATA_HOME: join(dataDir, "xdg-data"),
      XDG_CONFIG_HOME: join(dataDir, "xdg-config"),
      XDG_STATE_HOME: join(dataDir, "xdg-state"),
      // The frame loads the station list on mount: never from the real directory (a closed
      // loopback port unless a scenario serves its own).
      QUEN_RADIO_BROWSER: "http://127.0.0.1:9/json",
      ...env,
    };
    delete driverEnv.XDG_CURRENT_DESKTOP;
    let driver;
    try {
      driver = await Driver.start({ env: driverEnv });
      const session = await driver.newSession({
        "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
      });
      return new Quen(driver, session, dataDir);
    } catch (error) {
      await driver?.stop();
      rmSync(dataDir, { recursive: true, force: true });
      throw error;
    }
  }

  constructor(driver, session, dataDir) {
    this.driver = driver;
    this.session = session;
    this.dataDir = dataDir;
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
