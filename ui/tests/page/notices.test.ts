// The player screen's notices and subtitles stay clear of each other and of its controls.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./browser";
import { engineCalls, playing, ready, type W } from "./playerPage";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

type Box = { left: number; top: number; right: number; bottom: number; name: string };
const boxes = (page: Page, selector: string) =>
  page.locator(selector).evaluateAll((els) =>
    els.map((e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, name: (e.textContent ?? "").slice(0, 40) };
    }),
  );
const meets = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const overlaps = (these: Box[], those: Box[]) =>
  these.flatMap((a) => those.filter((b) => meets(a, b)).map((b) => `${a.name} over ${b.name}`));

// The last margin of a name the page gave the engine.
const lastSet = async (page: Page, name: string) =>
  (await engineCalls(page)).filter((c) => c.cmd === "mpv_set" && c.args.name === name).map((c) => c.args.value as number).pop();

const DIMS = { w: 1280, h: 720, mt: 0, mb: 0, ml: 0, mr: 0 };

describe("notices over the player", () => {
  it.each([1280, 720])("at %i px keep clear of the resume notice, the controls, the subtitle line and a panel", async (width) => {
    const { page, shot } = await ready(harness, width, { mpv_get: DIMS });
    await playing(page, { resumedFrom: 6.4 });
    await page.locator(".resume").waitFor();
    // The no-audio notice and two more, stacked.
    await page.evaluate(() => {
      const p = (window as unknown as W).__player.player;
      p.noAudioDevice = true;
      const toasts = (window as unknown as { __probe: { toasts: { show(text: string, a?: unknown, ms?: number): void } } }).__probe.toasts;
      toasts.show("두 번째 알림이에요", undefined, 60_000);
      toasts.show("세 번째 알림이에요", undefined, 60_000);
    });
    await expect.poll(() => page.locator(".toast").count()).toBe(3);
    const toasts = await boxes(page, ".toast");
    const chrome = await boxes(page, ".resume, .resume button, .bottom-chrome, .titlebar, .osd");
    expect(overlaps(toasts, chrome)).toEqual([]);
    // The subtitle line sits just above the controls: the notices stay out of the lower half.
    const height = await page.evaluate(() => innerHeight);
    expect(toasts.filter((t) => t.bottom > height / 2).map((t) => t.name)).toEqual([]);
    await shot(`notices-player-${width}`);

    await page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("subs"));
    await page.locator("aside[data-panel]").waitFor();
    await page.waitForTimeout(300);
    const panel = await boxes(page, "aside[data-panel]");
    expect(overlaps(await boxes(page, ".toast, .resume, .resume button, .osd"), panel)).toEqual([]);
    await shot(`notices-player-panel-${width}`);
  });
});

describe("the on-screen message while a video opens", () => {
  it.each([[1280, 720], [1600, 1000]])("at %ix%i sits above the opening card", async (width, height) => {
    const { page, shot } = await ready(harness, width, { mpv_get: DIMS }, {}, height);
    await playing(page, { loading: true, stage: "connecting", videoParams: null });
    await page.locator(".connecting .card").waitFor();
    await page.evaluate(() => (window as unknown as W).__player.osd.show("info", "소리 장치 없음 · 소리 없이 재생 중", 60_000));
    await page.locator(".osd").waitFor();
    await page.waitForTimeout(200);
    expect(overlaps(await boxes(page, ".osd"), await boxes(page, ".connecting .card"))).toEqual([]);
    expect(overlaps(await boxes(page, ".osd"), await boxes(page, ".toast, .top-chrome"))).toEqual([]);
    await shot(`osd-opening-${width}`);
  });
});

describe("the player's cards beside an open side panel", () => {
  it.each(["bookmarks", "subs", "playlist"])("keep out of the %s panel", async (panelName) => {
    const { page, shot } = await ready(harness, 1280, { mpv_get: DIMS, bookmarks_get: [], history_list: [], history_get: null });
    await playing(page);
    await page.evaluate((name) => {
      const p = (window as unknown as W).__player;
      p.playerUi.togglePanel(name);
      p.shotToast.show("/home/a/Pictures/Quen/shot-0001.png");
      p.autoNext.nextPath = "/v/Next Film.mp4";
    }, panelName);
    await page.locator("aside[data-panel]").waitFor();
    await page.locator(".shot").waitFor();
    await page.locator(".next").waitFor();
    await page.waitForTimeout(300);
    const panel = await boxes(page, "aside[data-panel]");
    expect(overlaps(await boxes(page, ".shot, .next"), panel)).toEqual([]);
    await shot(`cards-beside-${panelName}`);
  });
});

describe("the subtitle line", () => {
  // The engine takes side margins of at most 300 of its units: enough beside a panel from a
  // window about 940 px high.
  it("stays above the seek bar while it shows, and beside an open side panel", async () => {
    const dims = { w: 1600, h: 1000, mt: 0, mb: 0, ml: 0, mr: 0 };
    const { page } = await ready(harness, 1600, { mpv_get: dims }, {}, 1000);
    await playing(page);
    // The engine's margins are in 720ths of the picture's height, which fills the window here.
    const px = (units: number) => (units * dims.h) / 720;
    const chromeTop = await page.locator(".bottom-chrome").evaluate((e) => e.getBoundingClientRect().top);
    await expect.poll(async () => px(((await lastSet(page, "sub-margin-y")) ?? 0) - 36)).toBeGreaterThanOrEqual(1000 - chromeTop);

    const open = (tab: string) =>
      page.evaluate((tab) => {
        const ui = (window as unknown as W).__player.playerUi;
        ui.subsTab = tab;
        if (ui.panel !== "subs") ui.togglePanel("subs");
      }, tab);
    await open("sub");
    const panel = page.locator("aside[data-panel]");
    await panel.waitFor();
    await page.waitForTimeout(300);
    const left = await panel.evaluate((e) => e.getBoundingClientRect().left);
    await expect.poll(async () => px((await lastSet(page, "sub-margin-x")) ?? 0)).toBeGreaterThanOrEqual(1600 - left);
    // The wider lines tab asks for more than the engine takes: its largest.
    await open("lines");
    await expect.poll(() => lastSet(page, "sub-margin-x")).toBe(300);
    await page.evaluate(() => (window as unknown as W).__player.playerUi.closePanel());
    await expect.poll(() => lastSet(page, "sub-margin-x")).toBe(25);
  });
});
