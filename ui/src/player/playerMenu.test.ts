import { describe, expect, it } from "vitest";
import { windowTarget } from "./playerMenu";

describe("windowTarget", () => {
  const screen = { width: 1920, height: 1080 };
  it.each([
    ["the video's size at 100 %", { width: 1280, height: 720 }, 1, 1, { width: 1280, height: 720, shrink: 1 }],
    ["half the size", { width: 1280, height: 720 }, 0.5, 1, { width: 640, height: 360, shrink: 1 }],
    ["in logical pixels on a scaled screen", { width: 1280, height: 720 }, 1, 2, { width: 640, height: 360, shrink: 1 }],
    ["shrunk to 95 % of the screen", { width: 1920, height: 1080 }, 2, 1, { width: 1824, height: 1026, shrink: 0.475 }],
  ])("%s", (_name, video, factor, ratio, target) => {
    expect(windowTarget(video, factor, ratio, screen)).toEqual(target);
  });
});
