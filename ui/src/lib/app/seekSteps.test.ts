import { describe, expect, it } from "vitest";
import { defaultSettings, type Settings, type SettingsPatch } from "../api/settings";
import { keymapPatch, normalizeStep, SEEK_STEP_CHOICES, setKeymap, stepShortText, stepText, wheelSeekStep } from "./seekSteps";

describe("stepText", () => {
  it.each([
    [1, "1초"],
    [10, "10초"],
    [1.5, "1.5초"],
    [1.04, "1초"],
    [59.96, "1분"],
    [60, "1분"],
    [90, "1분 30초"],
    [60.5, "60.5초"],
    [600, "10분"],
  ])("%f gives %s", (seconds, text) => {
    expect(stepText(seconds)).toBe(text);
  });
});

describe("stepShortText", () => {
  it.each([
    [10, "10"],
    [1.5, "1.5"],
    [60, "1분"],
    [120, "2분"],
    [90, "90"],
    [30, "30"],
  ])("%f gives %s", (seconds, text) => {
    expect(stepShortText(seconds)).toBe(text);
  });
});

describe("normalizeStep", () => {
  it.each([
    ["2,5", 2.5],
    [" 7 ", 7],
    ["abc", null],
    ["", null],
    [0, null],
    [-3, null],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
    [1000, 600],
    [0.04, 0.1],
    [2.26, 2.3],
    ["15", 15],
  ] as const)("%j gives %j", (value, step) => {
    expect(normalizeStep(value)).toBe(step);
  });
});

it("offers the five preset choices", () => {
  expect([...SEEK_STEP_CHOICES]).toEqual([3, 5, 10, 15, 30]);
});

describe("setKeymap", () => {
  const with_ = (patch: Partial<Settings>): Settings => ({ ...defaultSettings(), ...patch });

  it.each([
    ["untouched quen tiers follow to potplayer", {}, "potplayer", { keymap: "potplayer", seekStepShort: 1, seekStep: 5, seekStepLong: 30 }],
    ["untouched potplayer tiers follow back", { keymap: "potplayer", seekStep: 5, seekStepLong: 30 }, "quen", { keymap: "quen", seekStepShort: 1, seekStep: 10, seekStepLong: 60 }],
    ["a custom normal tier keeps every tier", { seekStep: 7 }, "potplayer", { keymap: "potplayer" }],
    ["a custom long tier keeps every tier", { seekStepLong: 90 }, "potplayer", { keymap: "potplayer" }],
    ["the same layout moves nothing", {}, "quen", { keymap: "quen" }],
  ] as const)("%s", (_name, current, layout, patch) => {
    expect(keymapPatch(with_(current), layout)).toEqual(patch);
  });

  it("sends the patch through the settings store", () => {
    const sent: SettingsPatch[] = [];
    setKeymap("potplayer", { value: with_({ seekStep: 7 }), update: async (p) => void sent.push(p) });
    expect(sent).toEqual([{ keymap: "potplayer" }]);
  });
});

it("seeks a wheel notch by its own step, or by the normal tier when that is 0", () => {
  expect(wheelSeekStep({ ...defaultSettings(), wheelStep: 5, seekStep: 10 })).toBe(5);
  expect(wheelSeekStep({ ...defaultSettings(), wheelStep: 0, seekStep: 7 })).toBe(7);
});
