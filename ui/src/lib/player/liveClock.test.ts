import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { goLive, LiveClock, shiftTarget } from "./clock";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function fakeStream() {
  const p = { paused: false, idle: false, buffering: false, timePos: 100, cacheTime: 120, at: 100 };
  return Object.assign(p, { now: () => p.at });
}

describe("live clock", () => {
  it("reads how far behind the buffered edge it plays, four times a second while it runs", () => {
    const p = fakeStream();
    const clock = new LiveClock(p);
    const stop = clock.track();
    expect(clock.behind).toBe(20);
    expect(clock.atLive).toBe(false);
    expect(clock.shift).toBeCloseTo(1 - 20 / 1800, 10);
    p.at = 110;
    vi.advanceTimersByTime(250);
    expect(clock.behind).toBe(10);
    expect(clock.atLive).toBe(true);
    stop();
  });

  it("keeps its readings while paused, so the gap grows only by a seek", () => {
    const p = fakeStream();
    const clock = new LiveClock(p);
    const stop = clock.track();
    p.paused = true;
    p.cacheTime = 400;
    p.at = 90;
    vi.advanceTimersByTime(2000);
    expect(clock.behind).toBe(20);
    p.timePos = 90;
    vi.advanceTimersByTime(250);
    expect(clock.behind).toBe(310);
    stop();
  });

  it("reads nothing behind without a buffered edge, and a full window at most for the slider", () => {
    const p = fakeStream();
    p.cacheTime = 0;
    const clock = new LiveClock(p);
    const stop = clock.track();
    expect(clock.behind).toBe(0);
    expect(clock.atLive).toBe(true);
    p.cacheTime = 5000;
    p.at = 0;
    vi.advanceTimersByTime(250);
    expect(clock.shift).toBe(0);
    stop();
  });

  it.each([
    [1000, 1, 1000],
    [1000, 0.5, 100],
    [1000, 0, 0],
    [2000, 0, 200],
  ])("a release of the time-shift slider with %d s buffered at %d seeks to %d", (cache, value, target) =>
    expect(shiftTarget(cache, value)).toBeCloseTo(target, 10));

  it("goes live at the buffered edge, or far ahead when nothing is buffered", () => {
    const seeks: number[] = [];
    goLive({ cacheTime: 321, seekTo: (s) => void seeks.push(s) });
    goLive({ cacheTime: 0, seekTo: (s) => void seeks.push(s) });
    expect(seeks).toEqual([321, 1_000_000_000]);
  });
});
