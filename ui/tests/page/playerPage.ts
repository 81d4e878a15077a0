// The player screen's page-test setup, shared by the player screen's test files.
import type { Page } from "playwright-core";
import { probe, shellBridge, waitForMark, type Harness } from "./browser";

export type P = Record<string, any>;
export type Call = { cmd: string; args: Record<string, unknown> };
export type W = {
  __player: P;
  __fake: {
    calls: Call[];
    ops: string[];
    pendingNames(): string[];
    pendingCalls(): Call[];
    release(cmd: string, value?: unknown, index?: number): void;
    answer(cmd: string, value: unknown): void;
    hold(cmd: string): void;
  };
};

export const WIDTHS = [640, 720, 920, 1100, 1180, 1240, 1280];

export async function ready(
  harness: Harness,
  width = 1280,
  answers: Record<string, unknown> = {},
  settings: Record<string, unknown> = {},
  height = 720,
) {
  const open = await harness.open({
    width,
    height,
    bridge: shellBridge(settings, { answers: { mpv_command: null, mpv_set: null, ...answers } }),
  });
  // A step that waits names itself in the failure well before the test's own limit.
  open.page.setDefaultTimeout(15_000);
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await probe(open.page);
  return open;
}

// A playing local video, as the store holds it after the engine reported it.
export async function playing(page: Page, extra: Record<string, unknown> = {}) {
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
  await page.locator(".player[role=application]").waitFor();
}

// The engine calls the page made since the given count.
export const engineCalls = (page: Page, from = 0) =>
  page.evaluate((from) => (window as unknown as W).__fake.calls.slice(from).filter((c) => c.cmd.startsWith("mpv_")), from);
export const callCount = (page: Page) => page.evaluate(() => (window as unknown as W).__fake.calls.length);
