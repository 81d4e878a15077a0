import { describe, expect, it } from "vitest";
import { ICON_NAMES, stepDirection, stepFontSize } from "./icons";
import { menuKey, nextEnabled, pointerValue, sliderKey } from "./widgets";

describe("icon set", () => {
  it("holds the sixty named icons", () => {
    expect(ICON_NAMES).toHaveLength(60);
    for (const name of ["heart-fill", "repeat-one", "win-close", "chevron-down", "globe", "lyrics", "pip"])
      expect(ICON_NAMES).toContain(name);
  });

  it.each([
    ["back-30", "30", "back"],
    ["fwd-10", "10", "fwd"],
    ["back-x", "1분", "back"],
    ["back-30", undefined, null],
    ["back-", "5", null],
    ["play", "30", null],
  ] as const)("%s with text %j is a %s step icon", (name, text, direction) =>
    expect(stepDirection(name, text)).toBe(direction));

  it.each([
    ["30", 7],
    ["5", 7],
    ["120", 5.6],
    ["1분", 5.6],
    ["분", 7],
  ])("draws the step text %j at %d units", (text, size) => expect(stepFontSize(text)).toBe(size));
});

describe("slider input", () => {
  it.each([
    [100, 0, 200, 0.5],
    [-20, 0, 200, 0],
    [260, 40, 200, 1],
    [50, 0, 0, 0],
  ])("a pointer at %d over a track at %d, %d wide, gives %d", (x, left, width, value) =>
    expect(pointerValue(x, left, width)).toBe(value));

  it.each([
    ["ArrowRight", 0.5, 0.52],
    ["ArrowUp", 0.99, 1],
    ["ArrowLeft", 0.5, 0.48],
    ["ArrowDown", 0.01, 0],
    ["Home", 0.7, 0],
    ["End", 0.2, 1],
    ["PageUp", 0.5, null],
    ["a", 0.5, null],
  ] as const)("%s from %d gives %j", (key, from, to) => {
    const got = sliderKey(key, from, 0.02);
    if (to === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(to, 10);
  });
});

describe("popup menu keys", () => {
  const items = [{}, { disabled: true }, {}, {}];

  it("moves between enabled items, wrapping around", () => {
    expect(nextEnabled(items, -1, 1)).toBe(0);
    expect(nextEnabled(items, 0, 1)).toBe(2);
    expect(nextEnabled(items, 3, 1)).toBe(0);
    expect(nextEnabled(items, 0, -1)).toBe(3);
    expect(nextEnabled(items, 2, -1)).toBe(0);
    expect(nextEnabled([{ disabled: true }], -1, 1)).toBe(-1);
  });

  it("closes on Escape with the focus back on the trigger, and on Tab letting focus move on", () => {
    expect(menuKey("Escape", items, 0)).toEqual({ kind: "close", refocus: true });
    expect(menuKey("Tab", items, 0)).toEqual({ kind: "close", refocus: false });
    expect(menuKey("ArrowDown", items, 0)).toEqual({ kind: "focus", index: 2 });
    expect(menuKey("ArrowUp", items, 0)).toEqual({ kind: "focus", index: 3 });
    expect(menuKey("Enter", items, 0)).toBeNull();
  });
});
