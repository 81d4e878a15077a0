import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

type W = {
  __player: {
    equalizer: { gains: number[]; enabled: boolean };
    player: { paused: boolean; idle: boolean; eof: boolean; buffering: boolean };
    playerUi: { controlsVisible: boolean };
    frameTicker: { subscribe(cb: () => void): () => void };
  };
  __mountPlayerPiece(name: string, compact?: boolean): void;
  __fake: { calls: Array<{ cmd: string; args: Record<string, unknown> }> };
  __frames: number;
};

async function ready(answers: Record<string, unknown> = {}) {
  const open = await harness.open({ bridge: shellBridge({}, { answers }) });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await probe(open.page);
  return open;
}

const settingsSets = (page: Page) =>
  page.evaluate(() => (window as unknown as W).__fake.calls.filter((c) => c.cmd === "settings_set").map((c) => c.args.patch));

describe("player controls in the page", () => {
  it("moves equalizer bands by drag, keys and wheel, without scrolling the page", async () => {
    const { page, violations, shot } = await ready();
    await page.evaluate(() => (window as unknown as W).__mountPlayerPiece("eq"));
    const band = page.getByRole("slider", { name: "31Hz" });
    const box = (await band.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height * 0.25, { steps: 4 });
    await page.mouse.up();
    const gains = () => page.evaluate(() => (window as unknown as W).__player.equalizer.gains);
    expect((await gains())[0]).toBe(6);
    expect(await page.evaluate(() => (window as unknown as W).__player.equalizer.enabled)).toBe(true);
    await band.press("ArrowUp");
    await band.press("PageDown");
    expect((await gains())[0]).toBe(3.5);
    const second = page.getByRole("slider", { name: "62Hz" });
    await second.focus();
    await second.press("Home");
    await second.press("Delete");
    expect((await gains())[1]).toBe(0);
    await second.hover();
    await page.mouse.wheel(0, -100);
    await page.waitForFunction(() => (window as unknown as W).__player.equalizer.gains[1] === 0.5);
    expect(await page.evaluate(() => [window.scrollY, document.scrollingElement?.scrollTop ?? 0])).toEqual([0, 0]);
    await band.dblclick();
    expect((await gains())[0]).toBe(0);
    await expect.poll(() => settingsSets(page), { timeout: 5000 }).toContainEqual({ eq: [0, 0.5, 0, 0, 0, 0, 0, 0, 0, 0] });
    expect(await page.getByTestId("eq-state").textContent()).toBe("사용자 설정");
    await shot("player-eq-panel");
    expect(violations).toEqual([]);
  });

  it("writes the subtitle style from its controls", async () => {
    const { page, violations, shot } = await ready({
      sub_fonts: ["NanumGothic"],
      system_fonts: [
        { family: "DejaVu Sans", label: "DejaVu Sans", korean: false },
        { family: "Noto Sans CJK KR", label: "Noto Sans CJK KR", korean: true },
      ],
    });
    await page.evaluate(() => (window as unknown as W).__mountPlayerPiece("subStyle"));
    await page.getByRole("button", { name: "나눔고딕" }).click();
    await page.getByRole("button", { name: "배경 상자" }).click();
    await page.getByRole("button", { name: "노랑" }).click();
    await page.getByRole("slider", { name: "자막 위치 (오른쪽일수록 위로)" }).fill("75");
    expect(await page.getByText("50% 위로").count()).toBe(1);
    await page.getByRole("button", { name: "다른 글꼴…" }).click();
    await page.getByRole("searchbox", { name: "글꼴 찾기" }).fill("dejavu");
    await page.getByRole("button", { name: /DejaVu Sans/ }).click();
    await page.getByRole("searchbox", { name: "글꼴 찾기" }).fill("없는글꼴");
    await page.getByText("‘없는글꼴’에 맞는 글꼴이 없어요").waitFor();
    const patches = await settingsSets(page);
    expect(patches).toEqual([
      { subFont: "NanumGothic" },
      { subBox: true },
      { subColor: "#FFF06A" },
      { subPos: 75 },
      { subFont: "DejaVu Sans" },
    ]);
    expect(await page.getByRole("button", { name: "DejaVu Sans", exact: true }).getAttribute("aria-pressed")).toBe("true");
    await shot("player-sub-style");
    expect(violations).toEqual([]);
  });

  it("keeps animation frames off while paused, and while playing with the controls hidden", async () => {
    const { page } = await ready();
    const count = async (setup: { paused: boolean; controlsVisible: boolean }) => {
      await page.evaluate((state) => {
        const w = window as unknown as W & Record<string, unknown>;
        w.__player.player.idle = false;
        w.__player.player.paused = state.paused;
        w.__player.playerUi.controlsVisible = state.controlsVisible;
        w.__frames = 0;
        const stop = w.__player.frameTicker.subscribe(() => void w.__frames++);
        (w as unknown as { __stopFrames: () => void }).__stopFrames = stop;
      }, setup);
      // Past the first frame a subscription asks for, and past the input window.
      await page.waitForTimeout(1200);
      const start = await page.evaluate(() => (window as unknown as W).__frames);
      await page.waitForTimeout(5000);
      const frames = (await page.evaluate(() => (window as unknown as W).__frames)) - start;
      await page.evaluate(() => (window as unknown as { __stopFrames: () => void }).__stopFrames());
      return frames;
    };
    expect(await count({ paused: true, controlsVisible: true })).toBe(0);
    expect(await count({ paused: false, controlsVisible: false })).toBe(0);
    expect(await count({ paused: false, controlsVisible: true })).toBeGreaterThan(10);
  }, 90_000);
});
