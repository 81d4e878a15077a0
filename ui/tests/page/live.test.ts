// The live TV screen and its replay catalogue against the stand-in bridge under the enforced CSP.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness, type OpenOptions } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

type W = {
  __probe: { nav: { go(v: string): void } };
  __fake: { calls: Array<{ cmd: string; args: Record<string, unknown> }>; release(cmd: string, value: unknown, index?: number): void; pendingNames(): string[] };
};

const ch = (id: string, number: number, name: string, category: string, status = "ok") => ({
  id, number, name, category, streamUrl: `https://tv.example/${id}.m3u8`, logo: "", now: status === "ok" ? "저녁 뉴스" : "", status,
});
const CHANNELS = [ch("c7", 7, "뉴스 7", "뉴스"), ch("c11", 11, "드라마 11", "드라마·예능"), ch("c12", 12, "꺼진 채널", "스포츠", "down"), ch("c123", 123, "해외 123", "해외")];
const HISTORY = ["c11", "c7"].map((id, i) => ({ id: `h${i}`, url: `https://tv.example/${id}.m3u8`, title: id, kind: "live", position: 0, duration: 0, updatedAt: 10 - i }));
const REPLAY = {
  shows: [{ id: "s1", name: "뉴스룸", kind: "시사", episodes: 2, thumbnail: "" }],
  films: [{ title: "기생", url: "https://v.example/f.m3u8", duration: 7200, thumbnail: "", year: 2019, no: null }],
};

async function ready(width: number, extra: OpenOptions["bridge"] = {}, settings: Record<string, unknown> = {}) {
  const open = await harness.open({
    width,
    height: 800,
    bridge: shellBridge({ liveClickHintSeen: true, ...settings }, {
      ...extra,
      answers: { live_channels: CHANNELS, history_list: HISTORY, kbox_replay: REPLAY, mpv_command: null, mpv_set: null, ...extra?.answers },
    }),
  });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await probe(open.page);
  await open.page.evaluate(() => (window as unknown as W).__probe.nav.go("live"));
  return open;
}

describe("live TV", () => {
  it("previews channels in its stage and steps by keys and digits at 1180 px", async () => {
    const { page, violations, shot } = await ready(1180);
    const stage = page.locator("button.preview");
    await stage.waitFor();
    expect(await stage.getAttribute("aria-label")).toBe("뉴스 7 크게 보기");
    expect(await page.getByRole("button", { name: "12번 꺼진 채널, 잠시 쉬는 중" }).count()).toBe(1);
    const width = await page.locator(".stage-col").evaluate((el) => (el as HTMLElement).clientWidth);
    await shot("live-1180");
    // The recently watched row keeps three tiles when the stage column is 620 px or narrower.
    const tiles = await page.locator(".recent-tile:visible").count();
    expect(tiles).toBe(width - 48 <= 620 ? Math.min(3, HISTORY.length) : HISTORY.length);

    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.querySelector("button.preview")?.getAttribute("aria-label") === "드라마 11 크게 보기");
    for (const key of ["0", "0", "7"]) await page.keyboard.press(key);
    await page.waitForFunction(() => document.querySelector("button.preview")?.getAttribute("aria-label") === "뉴스 7 크게 보기");
    await page.keyboard.press("Backspace");
    await page.waitForFunction(() => document.querySelector("button.preview")?.getAttribute("aria-label") === "드라마 11 크게 보기");
    await page.keyboard.press("Backspace");
    await page.waitForFunction(() => document.querySelector("button.preview")?.getAttribute("aria-label") === "뉴스 7 크게 보기");
    await page.keyboard.press("ArrowUp");
    expect(await stage.getAttribute("aria-label")).toBe("뉴스 7 크게 보기");
    expect(violations).toEqual([]);
  });

  it("keeps at most three recent tiles beside a stage of 620 px or less", async () => {
    const { page, shot } = await ready(1000);
    await page.locator("button.preview").waitFor();
    const width = await page.locator(".stage-col").evaluate((el) => (el as HTMLElement).clientWidth);
    expect(width).toBeLessThanOrEqual(620 + 48);
    expect(await page.locator(".recent-tile:visible").count()).toBeLessThanOrEqual(3);
    await shot("live-narrow-stage");
  });

  it("drops the episodes of a show whose answer comes back after going back", async () => {
    const { page, shot } = await ready(1180, { hold: ["kbox_show_episodes"] });
    await page.getByRole("tab", { name: "다시보기" }).click();
    await page.getByRole("button", { name: "뉴스룸, 2편" }).click();
    await page.waitForFunction(() => (window as unknown as W).__fake.pendingNames().includes("kbox_show_episodes"));
    await page.getByRole("button", { name: "다시보기 목록으로" }).click();
    await page.evaluate(() =>
      (window as unknown as W).__fake.release("kbox_show_episodes", [{ title: "1회 늦은 답", url: "https://v.example/1.m3u8", duration: 60, thumbnail: "", year: null, no: 1 }]),
    );
    await page.getByRole("button", { name: "기생 재생" }).waitFor();
    await page.waitForTimeout(100);
    expect(await page.getByText("1회 늦은 답").count()).toBe(0);
    await page.getByRole("button", { name: "뉴스룸, 2편" }).click();
    await page.evaluate(() =>
      (window as unknown as W).__fake.release("kbox_show_episodes", [{ title: "2회", url: "https://v.example/2.m3u8", duration: 60, thumbnail: "", year: null, no: 2 }]),
    );
    await page.getByRole("list", { name: "회차" }).getByText("2회").waitFor();
    await shot("live-replay-episodes");
  });

  it("keeps partner categories named like a fixed chip and repeated show ids apart", async () => {
    const channels = [...CHANNELS, ch("c30", 30, "전체 채널", "전체"), ch("c31", 31, "즐겨 채널", "즐겨찾기")];
    const replay = {
      shows: [
        { id: "s1", name: "뉴스룸", kind: "시사", episodes: 2, thumbnail: "" },
        { id: "s1", name: "뉴스룸 재방송", kind: "시사", episodes: 2, thumbnail: "" },
        { id: "s2", name: "영화 이야기", kind: "영화", episodes: 4, thumbnail: "" },
      ],
      films: REPLAY.films,
    };
    const { page, errors } = await ready(1180, { answers: { live_channels: channels, kbox_replay: replay } });
    const chips = page.locator(".channel-col .chips").getByRole("button");
    await page.locator("button.preview").waitFor();
    expect(await chips.allTextContents()).toEqual(["전체", "즐겨찾기", "뉴스", "드라마·예능", "스포츠", "전체", "즐겨찾기", "해외"]);
    await chips.nth(5).click();
    expect(await page.locator(".channel-col [data-ch]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-ch")))).toEqual(["c30"]);
    expect(await chips.nth(0).getAttribute("aria-pressed")).toBe("false");
    await chips.nth(6).click();
    expect(await page.locator(".channel-col [data-ch]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-ch")))).toEqual(["c31"]);

    await page.getByRole("tab", { name: "다시보기" }).click();
    await page.getByRole("button", { name: "뉴스룸 재방송, 2편" }).waitFor();
    expect(await page.getByRole("button", { name: "뉴스룸, 2편" }).count()).toBe(1);
    const kinds = page.getByRole("group", { name: "분류" }).last().getByRole("button");
    expect(await kinds.allTextContents()).toEqual(["전체", "시사", "영화", "영화"]);
    await kinds.nth(2).click();
    await page.getByRole("button", { name: "영화 이야기, 4편" }).waitFor();
    expect(await page.getByRole("button", { name: "기생 재생" }).count()).toBe(0);
    await kinds.nth(3).click();
    await page.getByRole("button", { name: "기생 재생" }).waitFor();
    expect(await page.getByRole("button", { name: "영화 이야기, 4편" }).count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it("offers the hidden-channels button when every channel is hidden", async () => {
    const { page } = await ready(1180, {}, { channelHidden: CHANNELS.map((c) => c.id) });
    await page.getByText("지금 볼 수 있는 채널이 없어요").waitFor();
    await page.getByRole("button", { name: "숨긴 채널 4개" }).click();
    await page.getByRole("menuitem", { name: "모두 다시 보이기" }).click();
    await page.locator("button.preview").waitFor();
  });

  it("plays a first click in the stage, opens the player on a second, and shows the hint once", async () => {
    const open = await harness.open({
      width: 1280,
      height: 800,
      bridge: shellBridge({}, { answers: { live_channels: CHANNELS, history_list: [], mpv_command: null, mpv_set: null } }),
    });
    const { page } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await probe(page);
    await page.evaluate(() => (window as unknown as W).__probe.nav.go("live"));
    await page.getByText("이제 채널을 누르면 여기서 바로 재생돼요").waitFor();
    const row = page.getByRole("button", { name: "11번 드라마 11" });
    await row.click();
    const state = () =>
      page.evaluate(() => {
        const w = window as unknown as { __player: { player: Record<string, unknown>; nav: Record<string, unknown> } };
        return { url: w.__player.player.url, kind: w.__player.player.kind, open: w.__player.nav.playerOpen };
      });
    await page.waitForFunction(() => (window as unknown as { __player: { player: { url: string } } }).__player.player.url !== null);
    expect(await state()).toEqual({ url: "https://tv.example/c11.m3u8", kind: "live", open: false });
    await page.evaluate(() => Object.assign((window as unknown as { __player: { player: object } }).__player.player, { idle: false, loading: false, error: null }));
    await row.click();
    await page.waitForFunction(() => (window as unknown as { __player: { nav: { playerOpen: boolean } } }).__player.nav.playerOpen);
    const settings = await page.evaluate(() =>
      (window as unknown as W).__fake.calls.filter((c) => c.cmd === "settings_set").map((c) => c.args.patch),
    );
    expect(settings).toContainEqual({ liveClickHintSeen: true });
  });
});
