// The player screen over the video, against the stand-in bridge under the enforced CSP.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

type P = Record<string, any>;
type W = { __player: P; __fake: { calls: Array<{ cmd: string; args: Record<string, unknown> }>; ops: string[] } };

export const WIDTHS = [640, 720, 920, 1100, 1180, 1240, 1280];

async function ready(width = 1280, answers: Record<string, unknown> = {}) {
  const open = await harness.open({ width, height: 720, bridge: shellBridge({}, { answers: { mpv_command: null, mpv_set: null, ...answers } }) });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await probe(open.page);
  return open;
}

// A playing local video, as the store holds it after the engine reported it.
async function playing(page: Page, extra: Record<string, unknown> = {}) {
  await page.evaluate((extra) => {
    const { player, nav } = (window as unknown as W).__player;
    Object.assign(player, {
      error: null,
      url: "/media/영화/clip.mkv",
      title: "clip.mkv",
      kind: "video",
      idle: false,
      paused: false,
      loading: false,
      stage: null,
      duration: 3725,
      seekable: true,
      tracks: [{ id: 1, type: "video", selected: true, codec: "h264" }, { id: 1, type: "audio", selected: true }],
      vid: 1,
      videoParams: { w: 1920, h: 1080, pixelformat: "yuv420p" },
      ...extra,
    });
    player.timePos = (extra.timePos as number) ?? 5;
    nav.openPlayer();
  }, extra);
  await page.getByRole("application", { name: "동영상 플레이어" }).waitFor();
}

describe("player screen", () => {
  it("shows the controls over a playing video", async () => {
    const { page, violations, shot } = await ready();
    await playing(page);
    await page.getByRole("button", { name: "일시정지" }).first().waitFor();
    await shot("player-playing-1280");
    expect(violations).toEqual([]);
  });
});
