// Media generated for the scenarios and benchmarks.
import { execFileSync } from "node:child_process";

// An H.264 + AAC clip of the test pattern and a 440 Hz tone, one key frame a second.
export function makeClip(path, { size = "320x240", seconds = 10 } = {}) {
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=${size}:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-g", "25", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", path,
  ]);
  return path;
}
