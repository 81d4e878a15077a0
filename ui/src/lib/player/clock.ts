// Live media's time: the rewind window and how near its edge counts as live.

export const LIVE_WINDOW = 1800;
// Within this many seconds of the edge, live media reads as live.
export const LIVE_EDGE = 15;

// The time-shift window: the last 30 minutes up to what is buffered.
export function liveWindow(position: number, cacheTime: number): { start: number; end: number } {
  const n = Math.max(position, cacheTime);
  return { start: Math.max(0, n - LIVE_WINDOW), end: n };
}

export { goLive, liveClock, LiveClock, shiftTarget } from "./liveClock.svelte";
