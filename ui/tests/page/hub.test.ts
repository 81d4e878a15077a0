// The shared item menus and the edit prompts in the built page under its CSP.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

interface W {
  __quen: {
    hubMenus: Record<string, (item: unknown) => unknown>;
    hub: { history: { data: Array<{ id: string }> } };
  };
  __probe: {
    contextMenu: { open(e: unknown, items: unknown): void };
    settings: { value: Record<string, unknown> };
  };
  __fake: { calls: Array<{ cmd: string; args: Record<string, unknown> }> };
}

const history = [
  { id: "h1", url: "/media/show/ep1.mkv", title: "ep1", kind: "video", position: 300, duration: 1200, updatedAt: 2 },
  { id: "h2", url: "https://cdn.example/film.m3u8", title: "film", kind: "video", position: 0, duration: 0, updatedAt: 1 },
];
const stations = [
  { id: "s1", name: "KBS 1FM", streamUrl: "https://radio.example/s1", source: "kbox", frequency: "93.1", genre: "클래식", country: "", favicon: "", homepage: "javascript:alert(1)", codec: "", bitrate: 0, now: "" },
];
const channels = [
  { id: "c1", number: 7, name: "뉴스 채널", category: "뉴스", streamUrl: "https://tv.example/c1.m3u8", logo: "", now: "", status: "ok" },
  { id: "c2", number: 8, name: "꺼진 채널", category: "뉴스", streamUrl: "https://tv.example/c2.m3u8", logo: "", now: "", status: "down" },
];

async function ready() {
  const open = await harness.open({
    bridge: shellBridge(
      { radioFavorites: ["s1"] },
      { answers: { history_list: history, radio_stations: stations, live_channels: channels, history_remove: null } },
    ),
  });
  await open.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: harness.server.url });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await probe(open.page);
  await open.page.waitForFunction(() => (window as unknown as W).__quen.hub.history.data.length === 2);
  return open;
}

async function openMenu(page: Page, kind: "history" | "station" | "channel", index: number) {
  await page.evaluate(
    ([k, i, h, s, c]) => {
      const w = window as unknown as W;
      const item = k === "history" ? h[i] : k === "station" ? s[i] : c[i];
      const at = { clientX: 200, clientY: 150, preventDefault() {}, stopPropagation() {} };
      w.__probe.contextMenu.open(at, w.__quen.hubMenus[k]!(item));
    },
    [kind, index, history, stations, channels] as const,
  );
  await page.locator(".ctx").first().waitFor();
}

const menuItems = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".ctx")[0]!.querySelectorAll(".row, .sep")].map((el) =>
      el.classList.contains("sep") ? "—" : `${el.querySelector(".label")?.textContent}${el.getAttribute("aria-disabled") === "true" ? " (off)" : ""}`,
    ),
  );
const toastTexts = (page: Page) => page.evaluate(() => [...document.querySelectorAll(".toast .text")].map((el) => el.textContent));
const calls = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as W).__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

describe("item menus", () => {
  it("a history entry: resume, path copy to the clipboard, and removal", async () => {
    const { page, violations, shot } = await ready();
    await openMenu(page, "history", 0);
    expect(await menuItems(page)).toEqual(["이어서 재생", "처음부터 재생", "—", "폴더에서 보기", "파일 경로 복사", "—", "목록에서 지우기"]);
    await shot("hub-history-menu");
    await page.getByRole("menuitem", { name: "파일 경로 복사" }).click();
    await expect.poll(() => toastTexts(page)).toContain("복사했어요");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("/media/show/ep1.mkv");
    await openMenu(page, "history", 1);
    expect(await menuItems(page)).toEqual(["재생", "—", "폴더에서 보기 (off)", "주소 복사", "—", "목록에서 지우기"]);
    await page.getByRole("menuitem", { name: "목록에서 지우기" }).click();
    await expect.poll(() => toastTexts(page)).toContain("최근 목록에서 지웠어요");
    expect(await calls(page, "history_remove")).toEqual([{ id: "h2" }]);
    expect(await page.evaluate(() => (window as unknown as W).__quen.hub.history.data.map((e) => e.id))).toEqual(["h1"]);
    expect(violations).toEqual([]);
  });

  it("a station: its menu, and hide with undo keeps it out of the favourites", async () => {
    const { page, shot } = await ready();
    await openMenu(page, "station", 0);
    expect(await menuItems(page)).toEqual(["듣기", "즐겨찾기에서 빼기", "홈페이지 열기", "—", "이름 바꾸기…", "분류 바꾸기", "숨기기"]);
    await shot("hub-station-menu");
    await page.getByRole("menuitem", { name: "숨기기" }).click();
    await page.getByRole("button", { name: "되돌리기" }).click();
    await expect
      .poll(() => page.evaluate(() => (window as unknown as W).__probe.settings.value.stationHidden))
      .toEqual([]);
    expect(await page.evaluate(() => (window as unknown as W).__probe.settings.value.radioFavorites)).toEqual([]);
  });

  it("a channel that is down cannot be watched", async () => {
    const { page } = await ready();
    await openMenu(page, "channel", 1);
    expect(await menuItems(page)).toEqual(["보기 (off)", "즐겨찾기에 추가", "—", "이름 바꾸기…", "채널 번호 바꾸기…", "숨기기"]);
  });
});

describe("edit prompts through the dialog", () => {
  it("Enter on Cancel cancels, Tab stays inside, Enter in the field saves, focus returns", async () => {
    const { page, shot } = await ready();
    await openMenu(page, "channel", 0);
    await page.getByRole("menuitem", { name: "채널 번호 바꾸기…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);
    }
    await page.keyboard.press("Shift+Tab");
    expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);
    await dialog.getByRole("button", { name: "취소" }).focus();
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => (window as unknown as W).__probe.settings.value.channelEdits)).toEqual({});

    await openMenu(page, "channel", 0);
    await page.getByRole("menuitem", { name: "채널 번호 바꾸기…" }).click();
    await dialog.waitFor();
    await page.keyboard.type("12000");
    await shot("hub-renumber-dialog");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => (window as unknown as W).__probe.settings.value.channelEdits)).toEqual({ c1: { number: 9999 } });

    await page.evaluate(() => {
      const b = document.createElement("button");
      b.id = "before";
      b.textContent = "before";
      document.body.append(b);
      b.focus();
      void (window as unknown as { __probe: { dialogs: { confirm(a: string, b: string, c: string): Promise<boolean> } } }).__probe.dialogs.confirm("확인", "", "확인");
    });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).not.toBe("before");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("before");
  });

  it("Space on the confirm button presses it", async () => {
    const { page } = await ready();
    await openMenu(page, "station", 0);
    await page.getByRole("menuitem", { name: "이름 바꾸기…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await page.keyboard.type("새 이름");
    await dialog.getByRole("button", { name: "저장" }).focus();
    await page.keyboard.press(" ");
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => (window as unknown as W).__probe.settings.value.stationEdits)).toEqual({ s1: { name: "새 이름" } });
  });
});
