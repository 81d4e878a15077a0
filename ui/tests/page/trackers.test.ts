// The background trackers running in the built page: the media overlay's text, its buttons,
// podcast download events, the no-audio notice and the subtitle margin.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

interface W {
  __fake: { emit(e: string, p: unknown): void; calls: Array<{ cmd: string; args: Record<string, unknown> }> };
  __quen: { nav: { playerOpen: boolean }; player: { url: string | null } };
}

const ANSWERS = {
  mpv_command: null, mpv_command_async: 1, mpv_set: null, mpv_observe: null, mpv_status: null,
  mpv_get: { w: 1280, h: 800, mt: 0, mb: 0 }, history_position: null, history_upsert: null, history_get: null,
  history_list: [], library_scan: [], radio_stations: [], live_channels: [], podcast_list: [], podcast_downloads: [],
  media_session_set: null, bookmarks_get: [], folder_skip_get: null,
  // A lone file: its folder has nothing before or after it.
  library_next: null, library_previous: null,
};

async function running() {
  const open = await harness.open({ bridge: shellBridge({}, { answers: ANSWERS }) });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  return open;
}

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as W).__fake.emit(e as string, p), [event, payload] as const);
const calls = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as W).__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const mpvEvent = (page: Page, name: string, value: unknown) => emit(page, "mpv-event", { type: "property-change", name, value });

describe("the trackers", () => {
  it("send the overlay's text once per change, stop from the overlay, and tell of a missing audio device once", async () => {
    const { page } = await running();
    await page.waitForFunction(() => (window as unknown as W).__fake.calls.some((c) => c.cmd === "media_session_set"));
    expect(await calls(page, "media_session_set")).toEqual([{ meta: { title: "", artist: "" } }]);
    await emit(page, "open-files", ["/media/Trip to Busan.mkv"]);
    await page.waitForFunction(() => (window as unknown as W).__fake.calls.filter((c) => c.cmd === "media_session_set").length === 2);
    expect((await calls(page, "media_session_set"))[1]).toEqual({
      meta: { title: "Trip to Busan", artist: "", kind: "video", canNext: false, canPrevious: false },
    });
    await mpvEvent(page, "time-pos", 12);
    await mpvEvent(page, "percent-pos", 3);
    await mpvEvent(page, "current-ao", "null");
    await page.getByText("소리 장치를 찾지 못해 소리 없이 재생해요 — 스피커·이어폰 연결을 확인해 주세요").waitFor();
    await mpvEvent(page, "current-ao", "pulse");
    await mpvEvent(page, "current-ao", "null");
    await page.waitForTimeout(100);
    expect(await page.locator(".toast").filter({ hasText: "소리 장치를" }).count()).toBe(1);
    expect(await calls(page, "media_session_set")).toHaveLength(2);
    await emit(page, "smtc-action", "stop");
    await page.waitForFunction(() => (window as unknown as W).__quen.player.url === null);
    expect(await page.evaluate(() => (window as unknown as W).__quen.nav.playerOpen)).toBe(false);
  });

  it("keeps subtitles above the controls while they show in the open player", async () => {
    const { page } = await running();
    await emit(page, "open-files", ["/media/film.mkv"]);
    await page.waitForFunction(() => (window as unknown as W).__quen.nav.playerOpen);
    const margins = () =>
      calls(page, "mpv_set").then((list) => list.filter((a) => a.name === "sub-margin-y").map((a) => a.value));
    await page.waitForFunction(async () =>
      (window as unknown as W).__fake.calls.some((c) => c.cmd === "mpv_set" && c.args.name === "sub-margin-y" && c.args.value !== 36),
    );
    // Above the seek bar and control row, at the height of the player's cards.
    expect((await margins()).at(-1)).toBe(36 + Math.round((150 / 800) * 720));
  });

  it("reloads the show list once after two finished downloads within 400 ms", async () => {
    const { page } = await running();
    await page.waitForFunction(() => (window as unknown as W).__fake.calls.some((c) => c.cmd === "podcast_downloads"));
    const before = (await calls(page, "podcast_list")).length;
    const done = (id: string) => ({ feedUrl: "https://feed.example/a.xml", episodeId: id, state: "done", received: 9, total: 9, localPath: `/d/${id}.mp3` });
    // Both within the page, 200 ms apart, whatever the test's own pace.
    await page.evaluate(([a, b]) => {
      const fake = (window as unknown as W).__fake;
      fake.emit("podcast-download", a);
      setTimeout(() => fake.emit("podcast-download", b), 200);
    }, [done("1"), done("2")] as const);
    await page.waitForFunction(
      (n) => (window as unknown as W).__fake.calls.filter((c) => c.cmd === "podcast_list").length > n,
      before,
    );
    await page.waitForTimeout(600);
    expect((await calls(page, "podcast_list")).length).toBe(before + 1);
    await emit(page, "podcast-download", { ...done("3"), state: "error", error: "디스크가 꽉 찼어요" });
    await page.getByText("에피소드를 저장하지 못했어요 · 디스크가 꽉 찼어요").waitFor();
  });
});
