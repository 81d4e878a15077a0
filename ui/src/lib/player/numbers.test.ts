import { describe, expect, it } from "vitest";
import { delayText, roundStep, roundTo, seekDeltaText, speedStep, speedText } from "./numbers";

describe("number rules", () => {
  it("rounds magnitudes, so signs are symmetric and zero is never negative", () => {
    expect(roundTo(1.25, 1)).toBe(1.3);
    expect(roundTo(-1.25, 1)).toBe(-1.3);
    expect(roundTo(1.15, 1)).toBe(1.2);
    expect(Object.is(roundTo(-0.04, 1), 0)).toBe(true);
    expect(roundStep(-0.2, 0.5)).toBe(0);
    expect(Object.is(roundStep(-0.2, 0.5), 0)).toBe(true);
    expect(roundStep(12.3, 0.5)).toBe(12.5);
    expect(roundStep(-1.25, 0.5)).toBe(-1.5);
  });

  it.each([
    [1.25, "+1.3초"],
    [-1.25, "\u22121.3초"],
    [0.04, "0.0초"],
    [-0.04, "0.0초"],
    [2, "+2.0초"],
  ])("writes a delay of %s as %s", (delay, text) => {
    expect(delayText(delay)).toBe(text);
  });

  it.each([
    [10, "+10초"],
    [-30, "\u221230초"],
    [60, "+1분"],
    [75, "+1분 15초"],
  ])("writes a seek delta of %s as %s", (delta, text) => {
    expect(seekDeltaText(delta)).toBe(text);
  });

  it("steps speed on 0.05 and writes it", () => {
    expect(speedStep(1, 0.1)).toBe(1.1);
    expect(speedStep(1.02, 0.25)).toBe(1.25);
    expect(speedStep(3.9, 0.25)).toBe(4);
    expect(speedStep(0.1, -0.25)).toBe(0.1);
    expect(speedText(2)).toBe("2.0×");
    expect(speedText(1.255)).toBe("1.26×");
  });
});
