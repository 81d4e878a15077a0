// The video hole in the built page under its CSP: the engine calls in order, the cut-out, and
// subtitles back on close.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

interface W {
  __hole: { closeAllHoles(): Promise<void>; videoHole(el: HTMLElement, active: boolean): unknown };
  __fake: { calls: Array<{ cmd: string; args: Record<string, unknown> }> };
}

describe("the video hole", () => {
  it("places the video, then cuts the page open, and brings subtitles back on close", async () => {
    const open = await harness.open({
      bridge: shellBridge({}, { answers: { mpv_get: true, mpv_set: null, mpv_command: null, mpv_observe: null } }),
      width: 1000,
      height: 500,
    });
    const { page, violations, shot } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await probe(page);
    const engineCalls = () =>
      page.evaluate(() =>
        (window as unknown as W).__fake.calls
          .filter((c) => (c.cmd === "mpv_get" || c.cmd === "mpv_set") && String(c.args.name).match(/sub-visibility|video-margin/))
          .map((c) => (c.cmd === "mpv_get" ? `get ${c.args.name}` : `set ${c.args.name} ${c.args.value}`)),
      );
    await page.evaluate(() => {
      const root = document.querySelector<HTMLElement>(".hub-root") ?? document.body;
      const card = document.createElement("div");
      card.className = "card";
      card.id = "hole-card";
      const hole = document.createElement("div");
      hole.id = "hole";
      card.append(hole);
      root.append(card);
      card.style.setProperty("position", "fixed");
      card.style.setProperty("left", "100px");
      card.style.setProperty("top", "50px");
      card.style.setProperty("width", "400px");
      card.style.setProperty("height", "200px");
      hole.style.setProperty("width", "400px");
      hole.style.setProperty("height", "200px");
      (window as unknown as W).__hole.videoHole(hole, true);
    });
    await page.waitForFunction(() => document.getElementById("hole-card")?.classList.contains("video-hole"));
    expect(await engineCalls()).toEqual([
      "get sub-visibility",
      "set sub-visibility false",
      "set video-margin-ratio-left 0.1",
      "set video-margin-ratio-right 0.5",
      "set video-margin-ratio-top 0.1",
      "set video-margin-ratio-bottom 0.5",
    ]);
    const mask = await page.evaluate(() => document.getElementById("hole-card")!.style.getPropertyValue("--hole-mask"));
    expect(mask.startsWith('url("data:image/svg+xml,')).toBe(true);
    await shot("hole-open");
    await page.evaluate(() => (window as unknown as W).__hole.closeAllHoles());
    expect((await engineCalls()).slice(6)).toEqual([
      "set video-margin-ratio-left 0",
      "set video-margin-ratio-right 0",
      "set video-margin-ratio-top 0",
      "set video-margin-ratio-bottom 0",
      "set sub-visibility true",
    ]);
    expect(await page.evaluate(() => document.getElementById("hole-card")!.classList.contains("video-hole"))).toBe(false);
    expect(violations).toEqual([]);
  });

  it("takes its cut-out off every element that got one, also after the preview has left the page", async () => {
    const open = await harness.open({
      bridge: shellBridge({}, { answers: { mpv_get: false, mpv_set: null, mpv_command: null, mpv_observe: null } }),
      width: 1000,
      height: 500,
    });
    const { page, violations } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await probe(page);
    await page.evaluate(() => {
      const root = document.querySelector<HTMLElement>(".hub-root") ?? document.body;
      root.classList.add("hub-root");
      const card = document.createElement("div");
      card.className = "card";
      card.id = "gone-card";
      const hole = document.createElement("div");
      hole.style.setProperty("width", "200px");
      hole.style.setProperty("height", "100px");
      card.append(hole);
      root.append(card);
      const action = (window as unknown as W).__hole.videoHole(hole, true) as { destroy(): void };
      (window as unknown as { __goneHole: { action: { destroy(): void }; hole: HTMLElement } }).__goneHole = { action, hole };
    });
    await page.waitForFunction(() => document.querySelectorAll(".video-hole").length === 2);
    // The screen changes: the preview leaves the page before its action is destroyed.
    await page.evaluate(() => {
      const { action, hole } = (window as unknown as { __goneHole: { action: { destroy(): void }; hole: HTMLElement } }).__goneHole;
      hole.remove();
      action.destroy();
    });
    const left = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>("*")].filter(
        (el) => el.classList.contains("video-hole") || el.style.getPropertyValue("--hole-mask") !== "",
      ).length,
    );
    expect(left).toBe(0);
    expect(violations).toEqual([]);
  });
});
