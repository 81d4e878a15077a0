// Media and data folders shared by the benchmarks that start the real program.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export { makeClip } from "../../tests/e2e/lib/media.mjs";

// A folder of its own under the temporary folder, named after the benchmark.
export function benchFolder(name) {
  return mkdtempSync(join(tmpdir(), `quen-bench-${name}-`));
}

// The program's data folder with its settings file, starting on the home screen.
export function dataFolder(dir, settings = {}) {
  const data = join(dir, "data");
  mkdirSync(data);
  writeFileSync(join(data, "settings.json"), JSON.stringify({ startMode: "home", ...settings }));
  return data;
}

// Outside services the first screen asks for at start (the station list, the update check):
// a closed loopback port, so that no figure depends on a real server.
export const OFFLINE_ENDPOINTS = {
  QUEN_RADIO_BROWSER: "http://127.0.0.1:9/json",
  QUEN_UPDATE_PAGE: "http://127.0.0.1:9/programs/quen-player",
};
