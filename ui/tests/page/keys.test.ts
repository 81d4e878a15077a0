// The key map, the command palette and the context menu over the page and the open player, against
// the stand-in bridge under the enforced CSP.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";
import { playing, type W } from "./playerPage";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

const STATIONS = [
  { id: "s1", name: "Jazz FM", streamUrl: "http://127.0.0.1:9/jazz", source: "radio-browser", frequency: "", genre: "Jazz", country: "KR", favicon: "", homepage: "", codec: "", bitrate: 0, now: "" },
];
const HISTORY = [
  { id: "h1", url: "/media/film.mkv", title: "영상 모음", kind: "video", position: 10, duration: 600, updatedAt: 2 },
];

async function ready(
  width = 1280,
  settings: Record<string, unknown> = {},
  answers: Record<string, unknown> = {},
  clock = false,
  hold: string[] = [],
) {
  const open = await harness.open({
    width,
    height: 720,
    bridge: shellBridge(settings, {
      hold,
      answers: { mpv_command: null, mpv_set: null, radio_stations: STATIONS, history_list: HISTORY, ...answers },
    }),
  });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await probe(open.page);
  // After start-up: only the timers the test drives are fake.
  if (clock) await open.page.clock.install();
  return open;
}

// Replaces named player actions with recorders; the key map and the menus call them by name.
async function recordActions(page: Page, names: string[]) {
  await page.evaluate((names) => {
    const w = window as unknown as W & { __acts: unknown[] };
    w.__acts = [];
    const actions = w.__player.playerActions as Record<string, unknown>;
    for (const name of names) actions[name] = (...args: unknown[]) => void w.__acts.push([name, ...args]);
  }, names);
}
const acts = (page: Page) => page.evaluate(() => (window as unknown as { __acts: unknown[] }).__acts);

const paletteOpen = (page: Page) =>
  page.evaluate(() => (window as unknown as W).__player.nav.commandPaletteOpen as boolean);

describe("command palette", () => {
  it("opens over the player, finds 영상 with ㅇㅅ and goes there with Enter", async () => {
    const { page, shot, violations } = await ready();
    await playing(page);
    await page.keyboard.press("Control+k");
    const field = page.getByRole("combobox", { name: "명령 검색" });
    await field.waitFor();
    // The palette is drawn above the player, not under it.
    const top = await page.evaluate(() => document.elementFromPoint(640, 150)?.closest("[role=dialog]")?.getAttribute("aria-label"));
    expect(top).toBe("빠른 명령");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("명령 검색");
    await shot("palette-over-player-1280");
    await page.keyboard.type("ㅇㅅ");
    const first = page.locator("#cmdk-0");
    await expect.poll(() => first.locator(".title").textContent()).toBe("영상");
    expect(await first.locator("b").textContent()).toBe("영상");
    expect(await field.getAttribute("aria-activedescendant")).toBe("cmdk-0");
    expect(await first.getAttribute("aria-selected")).toBe("true");
    const count = await page.getByRole("option").count();
    await page.keyboard.press("ArrowUp");
    expect(await field.getAttribute("aria-activedescendant")).toBe(`cmdk-${count - 1}`);
    await page.keyboard.press("ArrowDown");
    expect(await field.getAttribute("aria-activedescendant")).toBe("cmdk-0");
    // ArrowLeft in the field moves the caret, never the player.
    await recordActions(page, ["skip"]);
    await page.keyboard.press("ArrowLeft");
    expect(await acts(page)).toEqual([]);
    await page.keyboard.press("Enter");
    await expect.poll(() => paletteOpen(page)).toBe(false);
    await expect.poll(() => page.evaluate(() => (window as unknown as W).__player.nav.view)).toBe("videos");
    expect(violations).toEqual([]);
  });

  it("returns the focus, switches the scope with Tab and says when nothing matches", async () => {
    const { page, shot } = await ready(720);
    const button = page.getByRole("button", { name: /검색/ }).first();
    await button.focus();
    await page.keyboard.press("Control+k");
    const field = page.getByRole("combobox", { name: "명령 검색" });
    await field.waitFor();
    await page.keyboard.press("Tab");
    await page.getByText("파일·채널만", { exact: true }).first().waitFor();
    expect(await field.getAttribute("placeholder")).toBe("파일·채널 찾기");
    const groups = await page.locator(".palette .head").allTextContents();
    expect(groups).toEqual(["최근 파일", "라디오"]);
    await page.keyboard.type("zzzq");
    await page.getByText("‘zzzq’에 맞는 항목이 없어요").waitFor();
    expect(await page.locator(".paste").isVisible()).toBe(false);
    await shot("palette-media-720");
    await page.keyboard.press("Escape");
    await expect.poll(() => paletteOpen(page)).toBe(false);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent)).toMatch(/검색/);
  });

  it("puts a pasted address first and plays it", async () => {
    const { page } = await ready();
    await page.keyboard.press("Control+k");
    await page.getByRole("combobox", { name: "명령 검색" }).fill("/home/me/film.mkv");
    const first = page.locator("#cmdk-0");
    await expect.poll(() => first.locator(".title").textContent()).toBe("이 주소 바로 재생");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.evaluate(() => (window as unknown as W).__player.player.url)).toBe("/home/me/film.mkv");
  });
});

describe("context menu", () => {
  it("opens the 248 px player menu inside the window and keeps keys from the player", async () => {
    const { page, shot, violations } = await ready();
    await playing(page);
    await page.evaluate(() => {
      const w = window as unknown as { __seen: string[] };
      w.__seen = [];
      window.addEventListener("keydown", (e) => w.__seen.push(e.key));
    });
    await page.mouse.click(1270, 400, { button: "right" });
    const menu = page.locator(".ctx").first();
    await menu.getByRole("menuitem", { name: "스크린샷" }).waitFor();
    const box = await menu.boundingBox();
    expect(box?.width).toBe(248);
    expect(box!.x + box!.width).toBeLessThanOrEqual(1280 - 8);
    expect(box!.x).toBe(1270 - 248);
    expect(box!.y).toBeGreaterThanOrEqual(8);
    expect(box!.y + box!.height).toBeLessThanOrEqual(720 - 8);
    await shot("player-menu-1280");
    await page.keyboard.press("j");
    expect(await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen)).toEqual([]);
    expect(await page.locator(".ctx").count()).toBeGreaterThan(0);
    await page.keyboard.press("Control+k");
    await expect.poll(() => paletteOpen(page)).toBe(true);
    expect(violations).toEqual([]);
  });

  it("opens a submenu after 120 ms of hover and closes it after 200 ms on a plain row", async () => {
    const { page } = await ready(1280, {}, {}, true);
    await playing(page);
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.mouse.click(300, 200, { button: "right" });
    await page.locator(".ctx").first().getByRole("menuitem", { name: "자막", exact: true }).waitFor();
    const subs = page.locator(".ctx").first().getByRole("menuitem", { name: "자막", exact: true });
    await subs.hover();
    await page.clock.runFor(100);
    await page.locator(".ctx").first().getByRole("menuitem", { name: "정지", exact: true }).hover();
    await page.clock.runFor(100);
    expect(await page.locator(".ctx").count()).toBe(1);
    await subs.hover();
    await page.clock.runFor(130);
    await page.locator(".ctx.sub").getByRole("menuitem", { name: "자막 파일 열기…" }).waitFor();
    await page.locator(".ctx").first().getByRole("menuitem", { name: "스크린샷" }).hover();
    await page.clock.runFor(150);
    expect(await page.locator(".ctx.sub").count()).toBe(1);
    await page.clock.runFor(60);
    await expect.poll(() => page.locator(".ctx.sub").count()).toBe(0);
  });

  it("walks the menu from the keyboard: arrows skip what is disabled, Right opens, Escape steps back", async () => {
    const { page } = await ready(1280, { seekStep: 7 });
    await playing(page);
    await page.mouse.click(300, 200, { button: "right" });
    await page.locator(".ctx").first().getByRole("menuitem", { name: "이동 · 반복" }).waitFor();
    for (let i = 0; i < 7; i++) await page.keyboard.press("ArrowDown");
    expect(await page.locator(".ctx").first().locator(".row.on .label").textContent()).toBe("이동 · 반복");
    await page.keyboard.press("ArrowRight");
    const sub = page.locator(".ctx.sub");
    await sub.waitFor();
    const custom = sub.getByRole("menuitemradio", { name: "← → 7초 (직접 정한 값)" });
    expect(await custom.getAttribute("aria-checked")).toBe("true");
    expect(await sub.getByRole("menuitemradio", { name: "← → 10초" }).getAttribute("aria-checked")).toBe("false");
    expect(await sub.locator(".row.on .label").textContent()).toBe("시간으로 이동…");
    await page.keyboard.press("Escape");
    await expect.poll(() => sub.count()).toBe(0);
    expect(await page.locator(".ctx").count()).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".ctx").count()).toBe(0);
  });

  it("builds the menu without media and for a radio station", async () => {
    const { page, shot } = await ready();
    await page.evaluate(() => (window as unknown as W).__player.nav.openPlayer());
    await page.getByRole("application", { name: "동영상 플레이어" }).waitFor();
    await page.mouse.click(640, 300, { button: "right" });
    const labels = () => page.locator(".ctx").first().locator(".row .label").allTextContents();
    await page.locator(".ctx").first().getByRole("menuitem", { name: "단축키 도움말" }).waitFor();
    expect(await labels()).toEqual(["열기", "최근 재생", "전체 화면", "항상 위", "환경", "단축키 도움말", "플레이어 닫기", "끝내기"]);
    await shot("player-menu-empty");
    await page.keyboard.press("Escape");
    await playing(page, { url: "http://127.0.0.1:9/jazz", title: "Jazz FM", kind: "radio", seekable: false, duration: 0, tracks: [{ id: 1, type: "audio" }, { id: 2, type: "sub", lang: "ko" }], vid: false });
    await page.mouse.click(640, 300, { button: "right" });
    await page.locator(".ctx").first().getByRole("menuitem", { name: "재생 설정" }).click();
    await page.locator(".ctx.sub").getByRole("menuitem", { name: "다음 방송" }).waitFor();
    expect(await page.locator(".ctx.sub").getByRole("menuitem", { name: "이전 방송" }).count()).toBe(1);
    await page.locator(".ctx").first().getByRole("menuitem", { name: "자막", exact: true }).click();
    await page.locator(".ctx.sub").getByRole("menuitem", { name: "자막 파일 열기…" }).waitFor();
    expect(await page.locator(".ctx.sub").getByRole("menuitem", { name: "자막 찾기…" }).count()).toBe(0);
    expect(await page.locator(".ctx.sub").getByRole("menuitem", { name: "AI로 자막 만들기…" }).count()).toBe(0);
  });
});

describe("keys over the player", () => {
  it("leaves Enter to a focused button and arrows to a slider, repeats a held seek and toggles a held Space once", async () => {
    const { page } = await ready();
    await playing(page);
    await recordActions(page, ["skip", "togglePause", "toggleFullscreen"]);
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.down("ArrowRight");
    await page.keyboard.down("ArrowRight");
    await page.keyboard.down("ArrowRight");
    await page.keyboard.up("ArrowRight");
    await page.keyboard.down("Space");
    await page.keyboard.down("Space");
    await page.keyboard.down("Space");
    await page.keyboard.up("Space");
    expect(await acts(page)).toEqual([["skip", 10], ["skip", 10], ["skip", 10], ["togglePause"]]);
    await recordActions(page, ["skip", "togglePause", "toggleFullscreen"]);
    const button = page.locator(".player button").first();
    await button.focus();
    await page.keyboard.press("Enter");
    const slider = page.locator('.player input[type="range"]').first();
    if ((await slider.count()) > 0) {
      await slider.focus();
      await page.keyboard.press("ArrowLeft");
    }
    expect((await acts(page)).filter((a) => (a as string[])[0] !== "togglePause")).toEqual([]);
  });

  it("gives Enter back to the player after a control was clicked with the pointer", async () => {
    const { page } = await ready();
    await playing(page);
    await recordActions(page, ["togglePause", "toggleFullscreen"]);
    await page.locator(".bottom-chrome button").first().click();
    await page.keyboard.press("Enter");
    const names = (await acts(page)).map((a) => (a as string[])[0]);
    expect(names.at(-1)).toBe("toggleFullscreen");
    expect(names.filter((n) => n === "toggleFullscreen")).toHaveLength(1);
  });

  it("seeks by the normal tier of the settings and ignores Alt and the Windows key", async () => {
    const { page } = await ready(1280, { keymap: "potplayer", seekStep: 7 });
    await playing(page);
    await recordActions(page, ["skip", "speedBy", "setSpeed"]);
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Alt+ArrowLeft");
    await page.keyboard.press("Meta+ArrowLeft");
    await page.keyboard.press("KeyZ");
    await page.keyboard.press("KeyC");
    expect(await acts(page)).toEqual([["skip", -7], ["setSpeed", 1], ["speedBy", 0.1]]);
  });

  it("takes media keys on every screen once something was loaded, with Alt down too, and only then", async () => {
    const { page } = await ready();
    await recordActions(page, ["togglePause", "nextFile"]);
    await page.keyboard.press("MediaPlayPause");
    expect(await acts(page)).toEqual([]);
    await playing(page);
    await page.evaluate(() => (window as unknown as W).__player.nav.closePlayer());
    await page.keyboard.press("Alt+MediaPlayPause");
    await page.keyboard.press("MediaTrackNext");
    await page.keyboard.press("Space");
    expect(await acts(page)).toEqual([["togglePause"], ["nextFile"]]);
  });
});
