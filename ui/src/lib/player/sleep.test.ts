import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Dialogs } from "../services/dialogs.svelte";
import { Toasts } from "../services/toasts.svelte";
import { customMinutes, sleepLabel, SleepTimer } from "./sleep.svelte";
import { fakePlayer } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setup(playing = true) {
  const { store: player, engine } = fakePlayer();
  if (playing) {
    player.url = "/media/a.mkv";
    player.idle = false;
  }
  const toasts = new Toasts();
  const dialogs = new Dialogs();
  const timer = new SleepTimer({ player, toasts, dialogs, clock: () => Date.now() });
  return { player, engine, toasts, dialogs, timer };
}

describe("sleep timer", () => {
  it.each([
    [61, "2분"],
    [60, "1분"],
    [59, "59초"],
    [0, "0초"],
  ])("%d s left reads %s", (seconds, label) => expect(sleepLabel(seconds)).toBe(label));

  it.each([
    ["0", null],
    ["601", null],
    ["1.5", null],
    ["abc", null],
    ["", null],
    [" 600 ", 600],
    ["1", 1],
  ])("the custom entry %j gives %j", (text, minutes) => expect(customMinutes(text)).toBe(minutes));

  it("counts down and stops playback when the time is up", () => {
    const s = setup();
    s.timer.start(1);
    expect([s.timer.active, s.timer.label]).toEqual([true, "1분"]);
    expect(s.toasts.items.map((t) => t.text)).toEqual(["1분 뒤에 재생을 멈출게요"]);
    vi.advanceTimersByTime(2000);
    expect(s.timer.label).toBe("58초");
    vi.advanceTimersByTime(58_000);
    expect([s.timer.active, s.timer.remaining, s.timer.label]).toEqual([false, 0, ""]);
    expect(s.engine.log(["command"])).toContain("command:stop");
    expect(s.player.url).toBeNull();
    expect(s.toasts.items.at(-1)?.text).toBe("취침 타이머로 재생을 멈췄어요");
  });

  it("only turns off when nothing plays at expiry, and restarts with a new length", () => {
    const s = setup(false);
    s.timer.start(5);
    s.timer.start(1);
    expect(s.toasts.items.map((t) => t.text)).toEqual(["5분 뒤에 재생을 멈출게요", "1분 뒤에 재생을 멈출게요"]);
    vi.advanceTimersByTime(60_000);
    expect(s.timer.active).toBe(false);
    expect(s.engine.log(["command"])).toEqual([]);
    expect(s.toasts.items).toEqual([]);
  });

  it("asks with 40 first, refuses out-of-range entries, then offers the last number", async () => {
    const s = setup();
    const first = s.timer.askCustom();
    const request = s.dialogs.current!;
    expect(request.fields[0]?.value).toBe("40");
    for (const bad of ["0", "601", "1.5", "abc"]) expect(request.validate?.([bad])).toBe("1부터 600까지의 숫자를 넣어 주세요");
    expect(request.validate?.(["600"])).toBeNull();
    s.dialogs.done(["25"]);
    await first;
    expect([s.timer.lastCustom, s.timer.remaining]).toEqual([25, 1500]);
    const second = s.timer.askCustom();
    expect(s.dialogs.current?.fields[0]?.value).toBe("25");
    s.dialogs.done(null);
    await second;
    expect(s.timer.remaining).toBe(1500);
  });
});
