import { describe, expect, it } from "vitest";
import type { MediaKind } from "../lib/player/player.svelte";
import {
  backStep, forwardStep, progressValue, secondLine, shiftText, shiftValue, volumeIcon, volumeText, volumeValue, wheelVolume,
} from "./bar";

describe("now-playing bar", () => {
  const line = (over: Partial<Parameters<typeof secondLine>[0]>) =>
    secondLine({ kind: "radio", source: "", stationName: "", streamTitle: "", atLive: true, ...over });

  it.each([
    [{ source: "FM 89.1", streamTitle: "Song - Artist" }, "Song - Artist · FM 89.1"],
    [{ stationName: "KBS 클래식", streamTitle: "Song" }, "Song · KBS 클래식"],
    [{ stationName: "KBS 클래식" }, "KBS 클래식 · 실시간"],
    [{ stationName: "KBS 클래식", atLive: false }, "KBS 클래식 · 타임시프트"],
    [{}, "실시간"],
    [{ kind: "live", source: "뉴스" }, "뉴스 · 실시간"],
    [{ kind: "video", source: "" }, "영상"],
    [{ kind: "audio", source: "" }, "오디오"],
    [{ kind: "podcast", source: "쇼" }, "쇼"],
  ] as const)("reads the second line of %j as %s", (over, text) => expect(line(over)).toBe(text));

  it.each([
    ["podcast", 10, 15, 30],
    ["audio", 10, 15, 30],
    ["video", 5, 5, 5],
    ["radio", 5, 30, 30],
    ["live", 5, 30, 30],
  ] as const)("steps a %s with seekStep %d back %d and forward %d", (kind, seekStep, back, fwd) => {
    expect(backStep(kind as MediaKind, seekStep)).toBe(back);
    expect(forwardStep(kind as MediaKind, seekStep)).toBe(fwd);
  });

  it.each([
    [130, false, 1, "130%", "volume"],
    [49, false, 0.49, "49%", "volume-low"],
    [0, false, 0, "0%", "mute"],
    [80, true, 0, "80%", "mute"],
  ])("shows a volume of %d (muted %s) at %d, reading %s with the %s icon", (volume, mute, value, text, icon) => {
    expect(volumeValue(volume, mute)).toBe(value);
    expect(volumeText(volume)).toBe(text);
    expect(volumeIcon(volume, mute)).toBe(icon);
  });

  it("moves the volume five a wheel notch", () => {
    expect(wheelVolume(50, -100)).toBe(55);
    expect(wheelVolume(50, 100)).toBe(45);
  });

  it("places progress and time shift", () => {
    expect(progressValue(30, 120)).toBe(0.25);
    expect(progressValue(30, 0)).toBe(0);
    expect(shiftValue(20)).toBeCloseTo(1 - 20 / 1800, 10);
    expect(shiftValue(4000)).toBe(0);
    expect(shiftText(true, 3)).toBe("실시간");
    expect(shiftText(false, 20)).toBe("0:20 늦게");
  });
});
