#!/usr/bin/env node
// End-to-end tests: the real program in a real window, driven by WebKitWebDriver.
// Usage: node tests/e2e/run.mjs --quen <path to quen> [--out <folder>] [scenario files…]
// Every tests/e2e/scenarios/*.test.mjs runs unless files are named. A scenario file starts its
// own program with Quen.start() (lib/quen.mjs), drives it through quen.session and quen.invoke,
// and closes it in after(); the screenshots it saves land in the output folder.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { accessSync, constants, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { prepareDisplay } from "./lib/display.mjs";

const here = dirname(fileURLToPath(import.meta.url));

function options() {
  const { values, positionals } = parseArgs({
    options: { quen: { type: "string" }, out: { type: "string" } },
    allowPositionals: true,
  });
  const quen = values.quen ?? process.env.QUEN_E2E_BIN;
  if (!quen) {
    console.error("usage: run.mjs --quen <path to quen> [--out <folder>] [scenario files…]");
    process.exit(2);
  }
  const binary = resolve(quen);
  try {
    accessSync(binary, constants.X_OK);
  } catch {
    console.error(`run.mjs: ${binary} is not an executable program`);
    process.exit(2);
  }
  const out = resolve(values.out ?? process.env.QUEN_E2E_OUT ?? join(dirname(binary), "test-output"));
  return { binary, out, scenarios: positionals.map((file) => resolve(file)) };
}

function allScenarios() {
  const dir = join(here, "scenarios");
  return readdirSync(dir)
    .filter((name) => name.endsWith(".test.mjs"))
    .sort()
    .map((name) => join(dir, name));
}

// The display, its bus and the helpers they start keep their files in a home of this run:
// never the developer's (each program under test gets its own inside its data folder).
function privateHome() {
  const home = mkdtempSync(join(tmpdir(), "quen-e2e-home-"));
  const env = { ...process.env, HOME: home };
  for (const [name, sub] of [["XDG_CONFIG_HOME", ".config"], ["XDG_CACHE_HOME", ".cache"], ["XDG_DATA_HOME", ".local/share"], ["XDG_STATE_HOME", ".local/state"]])
    env[name] = join(home, sub);
  return { env, remove: () => rmSync(home, { recursive: true, force: true }) };
}

async function main() {
  const { binary, out, scenarios } = options();
  const home = privateHome();
  const display = await prepareDisplay(home.env);
  let code = 1;
  try {
    // One program at a time: scenarios share the display and its focus.
    const child = spawn(
      process.execPath,
      ["--test", "--test-concurrency=1", "--test-timeout=240000", ...(scenarios.length ? scenarios : allScenarios())],
      { env: { ...display.env, QUEN_E2E_BIN: binary, QUEN_E2E_OUT: out }, stdio: "inherit" },
    );
    const [exitCode, signal] = await once(child, "exit");
    code = signal ? 1 : exitCode;
  } finally {
    await display.stop();
    home.remove();
  }
  process.exit(code);
}

await main();
