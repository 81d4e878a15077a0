// Media and data folders shared by the benchmarks that start the real program.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// A folder of its own under the temporary folder, named after the benchmark.
export function benchFolder(name) {
  return mkdtempSync(join(tmpdir(), `quen-bench-${name}-`));
}

// An H.264 + AAC Matroska clip of the test pattern and a 440 Hz tone, one key frame a second.
export function makeClip(path, { size = "640x360", seconds = 10 } = {}) {
  execFileSync("ffmpeg", [
    "-v", "error", "-y", "-f", "lavfi", "-i", `testsrc2=size=${size}:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-g", "25", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", path,
  ]);
  return path;
}

// The program's data folder with its settings file, starting on the home screen.
export function dataFolder(dir, settings = {}) {
  const data = join(dir, "data");
  mkdirSync(data);
  writeFileSync(join(data, "settings.json"), JSON.stringify({ startMode: "home", ...settings }));
  return data;
}
