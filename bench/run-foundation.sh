#!/usr/bin/env bash
# Builds Release and runs the foundation's benchmarks, each under an Xvfb of its own:
# start-up (beside Celluloid and a bare WebKitGTK window, the floor), memory at rest, a clip
# opened from the command line to its first frame (beside Celluloid), the page's boot, a command's round trip, event
# delivery. One figure a line; nothing is asserted.
# A benchmark that cannot run prints its output and the rest still run.
# Usage: bench/run-foundation.sh [build folder]   (default: build-bench beside bench/)
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build-bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  ninja -C "$build" quen bench_event_rate_app bench_bare_webview bench_frame_probe >/dev/null || exit 1
bare="$build/bench/bench_bare_webview"

failed=0
# Prints the benchmark's figure lines; everything it wrote when it failed.
figures() {
  local pattern="$1" out
  shift
  if out="$("$@" 2>&1)"; then
    grep -E "$pattern" <<<"$out"
  else
    printf '%s\n%s: failed\n' "$out" "$*" >&2
    failed=1
  fi
}

# The figures depend on what else the machine is doing.
echo "host cpus=$(nproc) load=$(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -x /usr/bin/celluloid ]]; then
  figures '^startup_' node "$here/startup.mjs" --quen "$build/quen" --peer /usr/bin/celluloid --reference "$bare"
  figures '^memory_' node "$here/memory.mjs" --quen "$build/quen" --peer /usr/bin/celluloid --reference "$bare"
  figures '^first_frame_' node "$here/first_frame.mjs" --quen "$build/quen" \
    --probe "$build/bench/bench_frame_probe" --peer /usr/bin/celluloid
else
  figures '^startup_ms' node "$here/startup.mjs" --quen "$build/quen"
  figures '^memory_' node "$here/memory.mjs" --quen "$build/quen" --reference "$bare"
fi
figures '^page_boot_ms' node "$here/page-boot.mjs" --quen "$build/quen"
figures '^roundtrip_ms' node "$here/roundtrip.mjs" --quen "$build/quen"
figures '^event_' node "$here/event_rate.mjs" --app "$build/bench/bench_event_rate_app"
exit "$failed"
