// Media generated for the scenarios and benchmarks.
import { execFileSync } from "node:child_process";

// An H.264 + AAC clip of the test pattern and a 440 Hz tone, one key frame a second unless
// `keyframeEvery` (seconds) says otherwise; no key frames at scene cuts between them.
export function makeClip(path, { size = "320x240", seconds = 10, keyframeEvery = 1 } = {}) {
  const gop = String(25 * keyframeEvery);
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=${size}:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-g", gop, ...(keyframeEvery === 1 ? [] : ["-keyint_min", gop, "-sc_threshold", "0"]),
    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", path,
  ]);
  return path;
}
