// The seek bar's pointer and keys against the stand-in bridge: what reaches the engine.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./browser";
import { callCount, playing, ready, type W } from "./playerPage";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

const DURATION = 3725;
type Seek = { at: number; time: number; exact: boolean };

// The seeks the page sent since a call count, with the page's own clock of each.
const seeks = (page: Page, from: number): Promise<Seek[]> =>
  page.evaluate(
    (from) =>
      (window as unknown as { __fake: { calls: Array<{ cmd: string; args: { args?: string[] }; at: number }> } }).__fake.calls
        .slice(from)
        .filter((c) => c.cmd.startsWith("mpv_command") && c.args.args?.[0] === "seek")
        .map((c) => ({ at: c.at, time: Number(c.args.args![1]), exact: c.args.args![2] === "absolute+exact" })),
    from,
  );

async function bar(page: Page) {
  const slider = page.getByRole("slider", { name: "재생 위치" });
  await slider.waitFor();
  const box = (await slider.boundingBox())!;
  const y = box.y + box.height / 2;
  const timeAt = (fraction: number) => fraction * DURATION;
  return { slider, box, y, x: (fraction: number) => box.x + fraction * box.width, timeAt, perPixel: DURATION / box.width };
}

describe("seek bar", () => {
  it("seeks once, exactly at the press, for a press and release within 3 px", async () => {
    const { page } = await ready(harness);
    await playing(page, { duration: DURATION });
    const b = await bar(page);
    const from = await callCount(page);
    await page.mouse.move(b.x(0.25), b.y);
    await page.mouse.down();
    await page.mouse.move(b.x(0.25) + 2, b.y);
    await page.mouse.up();
    await expect.poll(async () => (await seeks(page, from)).length).toBeGreaterThan(0);
    await page.waitForTimeout(200);
    const sent = await seeks(page, from);
    expect(sent).toHaveLength(1);
    expect(sent[0]!.exact).toBe(true);
    expect(Math.abs(sent[0]!.time - b.timeAt(0.25))).toBeLessThanOrEqual(b.perPixel + 0.01);
  });

  it("drags with fast seeks at most every 60 ms and ends with one exact seek where it was let go", async () => {
    const { page } = await ready(harness);
    await playing(page, { duration: DURATION });
    const b = await bar(page);
    const from = await callCount(page);
    await page.mouse.move(b.x(0.1), b.y);
    await page.mouse.down();
    for (let step = 1; step <= 40; step++) {
      await page.mouse.move(b.x(0.1 + (0.5 * step) / 40), b.y);
      await page.waitForTimeout(5);
    }
    await page.mouse.up();
    await expect.poll(async () => (await seeks(page, from)).at(-1)?.exact).toBe(true);
    const sent = await seeks(page, from);
    const [press, ...rest] = sent;
    const release = rest.pop()!;
    expect(press!.exact).toBe(true);
    expect(Math.abs(press!.time - b.timeAt(0.1))).toBeLessThanOrEqual(b.perPixel + 0.01);
    expect(rest.every((s) => !s.exact)).toBe(true);
    expect(rest.length).toBeGreaterThan(0);
    // Each fast seek came at least 60 ms after the seek before it (the press included).
    const gaps = [press!, ...rest].slice(1).map((s, i) => s.at - [press!, ...rest][i]!.at);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(59);
    expect(release.exact).toBe(true);
    expect(Math.abs(release.time - b.timeAt(0.6))).toBeLessThanOrEqual(b.perPixel + 0.01);
  });

  it.each([
    ["Home", "a file", {}, 0],
    ["End", "a file", {}, DURATION - 1],
    // A live stream's Home goes to its rewind window's start: the last 30 minutes of the cache.
    ["Home", "live media", { isLive: true, kind: "live", duration: 0, seekable: false, cacheTime: 4000, timePos: 3990 }, 4000 - 1800],
  ] as const)("seeks with %s on %s", async (key, _what, extra, target) => {
    const { page } = await ready(harness);
    await playing(page, { duration: DURATION, ...extra });
    const from = await callCount(page);
    const slider = page.locator(".seek .bar");
    await slider.focus();
    await page.keyboard.press(key);
    await expect.poll(async () => (await seeks(page, from)).map((s) => s.time)).toEqual([target]);
  });

  it("does nothing with End on live media", async () => {
    const { page } = await ready(harness);
    await playing(page, { isLive: true, kind: "live", duration: 0, seekable: false, cacheTime: 4000, timePos: 3990 });
    const from = await callCount(page);
    await page.locator(".seek .bar").focus();
    await page.keyboard.press("End");
    await page.waitForTimeout(200);
    expect(await seeks(page, from)).toEqual([]);
    expect(await page.evaluate(() => (window as unknown as W).__player.player.timePos)).toBe(3990);
  });
});
