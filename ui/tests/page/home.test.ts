// The home screen in the built page under its CSP, at three widths.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

const now = Date.now();
const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGOwcvADAAGAAMl+7dUTAAAAAElFTkSuQmCC";
export const HISTORY = [
  { id: "h1", url: "/media/new.mkv", title: "새 영화", kind: "video", position: 0, duration: 0, updatedAt: now - 1000, source: "" },
  { id: "h2", url: "/media/show/ep3.mkv", title: "드라마 3화", kind: "video", position: 1200, duration: 3600, updatedAt: now - 86_400_000, source: "show" },
  { id: "h3", url: "/media/clip.mp4", title: "클립", kind: "video", position: 10, duration: 60, updatedAt: now - 3 * 86_400_000 },
  { id: "h4", url: "https://radio.example/s1", title: "KBS 1FM", kind: "radio", position: 0, duration: 0, updatedAt: now - 500 },
];
const station = (id: string, name: string, extra = {}) => ({
  id, name, streamUrl: `https://radio.example/${id}`, source: "kbox", frequency: "", genre: "", country: "KR",
  favicon: "", homepage: "", codec: "", bitrate: 0, now: "", ...extra,
});
const STATIONS = [
  station("s1", "KBS 1FM", { frequency: "93.1", genre: "클래식" }),
  station("s2", "MBC FM4U", { frequency: "91.9" }),
  station("s3", "Radio Paris", { country: "FR" }),
  station("s4", "SBS 파워FM"),
  station("s5", "TBS"),
];
const CHANNELS = [...Array(10).keys()].map((i) => ({
  id: `c${i + 1}`, number: i + 1, name: `채널 ${i + 1}`, category: "", streamUrl: `https://tv.example/${i + 1}.m3u8`,
  logo: "", now: "", status: i === 1 ? "down" : "ok",
}));
const SHOWS = [{ feedUrl: "https://feed.example/a.xml", title: "아침 뉴스", author: "", artwork: "", description: "", newCount: 1, speed: 1, skipSilence: false, lastRefreshed: 0, autoDownload: 0, cleanupDays: 0, notify: false, downloadCount: 0 }];
const EPISODES = [1, 2, 3].map((n) => ({
  id: `e${n}`, feedUrl: SHOWS[0]!.feedUrl, title: `${n}화: 오늘의 소식`, description: "", pubDate: now - n * 86_400_000,
  duration: 1800, audioUrl: `https://cdn.example/e${n}.mp3`, played: false, position: 0,
}));

async function home(width: number, answers: Record<string, unknown> = {}) {
  const open = await harness.open({
    width,
    height: 900,
    bridge: shellBridge(
      { radioFavorites: ["s4"], liveFavorites: ["c10"] },
      {
        answers: {
          history_list: HISTORY, radio_stations: STATIONS, live_channels: CHANNELS, podcast_list: SHOWS,
          podcast_episodes: EPISODES, thumbnail_at: PIXEL, ...answers,
        },
      },
    ),
  });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await open.page.locator(".home .hero .hero-title").waitFor();
  return open;
}

describe("the home screen", () => {
  it.each([1280, 940, 560])("at %i px gathers the resumable video, stations, cards, episodes and live chips", async (width) => {
    const { page, shot, violations, errors } = await home(width);
    await page.locator(".ep").first().waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".home .hero img.loaded").length === 1);
    const text = (sel: string) => page.locator(sel).allTextContents();
    expect(await text(".hero .hero-title")).toEqual(["드라마 3화"]);
    expect((await text(".hero .kicker"))[0]).toMatch(/^이어보기 · 어제 20:00에서 멈춤$/);
    expect(await page.getByRole("button", { name: "드라마 3화 이어보기" }).count()).toBe(1);
    expect(await text(".cards .vcard .vtitle")).toEqual(["새 영화", "클립"]);
    expect(await text(".radio .sec-title")).toEqual(["즐겨찾는 라디오"]);
    expect(await text(".station .name")).toEqual(["SBS 파워FM", "KBS 1FM", "MBC FM4U", "Radio Paris"]);
    expect(await text(".station .sub")).toEqual(["라디오", "클래식", "라디오", "FR"]);
    expect(await page.locator(".ep").count()).toBe(2);
    expect(await page.locator(".ep .new-dot").count()).toBe(1);
    expect(await text(".live .chip")).toEqual(["채널 10", "채널 1", "채널 3", "채널 4", "채널 5", "채널 6", "채널 7", "채널 8"]);
    expect(await text(".live .more")).toEqual(["채널 10개"]);
    const overflow = await page.evaluate(() => document.querySelector(".home")!.scrollWidth > document.querySelector(".home")!.clientWidth);
    expect(overflow).toBe(false);
    await shot(`home-${width}`);
    expect(violations).toEqual([]);
    expect(errors).toEqual([]);
  });

  it("marks a station that failed to play until it plays again", async () => {
    const { page, shot } = await home(1280, { mpv_command: null, mpv_set: null });
    const sub = () => page.locator(".station").filter({ hasText: "MBC FM4U" }).locator(".sub").textContent();
    await page.locator(".station").filter({ hasText: "MBC FM4U" }).click();
    await page.waitForFunction(() =>
      (window as unknown as { __fake: { names(): string[] } }).__fake.names().includes("mpv_command"),
    );
    await page.evaluate(() => {
      const fake = (window as unknown as { __fake: { emit(e: string, p: unknown): void } }).__fake;
      fake.emit("mpv-event", { type: "end-file", reason: "error", error: "Connection refused" });
      fake.emit("mpv-event", { type: "property-change", name: "idle-active", value: true });
    });
    await expect.poll(async () => (await sub())?.trim()).toBe("연결 안 됨");
    await shot("home-station-failed");
  });

  it.each([
    ["en", "More videos you watch will gather here"],
    ["zh", "看过更多视频后会汇集在这里"],
  ])("with one video, in %s, says more videos will gather beside the hero", async (language, hint) => {
    const open = await harness.open({
      bridge: shellBridge({ language }, { answers: { history_list: [HISTORY[0]], radio_stations: [], live_channels: [], podcast_list: [] } }),
    });
    await open.page.goto(harness.server.url);
    await waitForMark(open.page, "quen:ready");
    await open.page.locator(".home .hero .hero-title").waitFor();
    await expect.poll(() => open.page.locator(".home .hint").textContent()).toContain(hint);
  });

  it("with only audio in the history shows the empty hero and the hint; a failed station list offers a retry", async () => {
    const open = await harness.open({
      bridge: shellBridge({}, { answers: { history_list: [HISTORY[3]], radio_stations: { error: "서버 오류" }, live_channels: [], podcast_list: [] } }),
    });
    const { page, shot } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await page.getByText("아직 본 영상이 없어요").waitFor();
    expect(await page.getByText("영상을 열면 여기에서 이어 볼 수 있어요").count()).toBe(1);
    expect(await page.getByText("방송 목록을 불러오지 못했어요").count()).toBe(1);
    expect(await page.getByText("팟캐스트 구독하기").count()).toBe(1);
    expect(await page.locator(".home .live").count()).toBe(0);
    await shot("home-empty");
    const before = await page.evaluate(() => (window as unknown as { __fake: { names(): string[] } }).__fake.names().filter((n) => n === "radio_stations").length);
    await page.getByRole("button", { name: "다시 시도" }).click();
    await page.waitForFunction(
      (n) => (window as unknown as { __fake: { names(): string[] } }).__fake.names().filter((c) => c === "radio_stations").length > n,
      before,
    );
  });
});
