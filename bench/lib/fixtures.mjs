// Media and data folders shared by the benchmarks that start the real program.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export { makeClip } from "../../tests/e2e/lib/media.mjs";
export { OFFLINE_ENDPOINTS } from "../../tests/e2e/lib/quen.mjs";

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
