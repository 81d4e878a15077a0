// A second launch of the program reaches the running page as open-files and launch-action; the
// page's own hooks take them (the stand-in bridge plays the backend).
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

interface W {
  __fake: { emit(e: string, p: unknown): void; calls: Array<{ cmd: string; args: { args?: string[] } }> };
  __quen: { nav: { view: string; playerOpen: boolean }; player: { url: string | null; kind: string } };
}

const ENGINE = {
  mpv_command: null, mpv_command_async: 1, mpv_set: null, mpv_observe: null, mpv_status: null,
  history_position: null, history_upsert: null, history_get: null, history_list: [], library_scan: [],
  radio_stations: [], live_channels: [], podcast_list: [], bookmarks_get: [], folder_skip_get: null,
};

async function running() {
  const open = await harness.open({ bridge: shellBridge({}, { answers: ENGINE }) });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  return open;
}

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as W).__fake.emit(e as string, p), [event, payload] as const);
const state = (page: Page) =>
  page.evaluate(() => {
    const q = (window as unknown as W).__quen;
    return { view: q.nav.view, playerOpen: q.nav.playerOpen, url: q.player.url, kind: q.player.kind };
  });
const loads = (page: Page) =>
  page.evaluate(() =>
    (window as unknown as W).__fake.calls
      .filter((c) => c.cmd === "mpv_command" && c.args.args?.[0] === "loadfile")
      .map((c) => c.args.args?.[1]),
  );

describe("a second launch", () => {
  it("with a view option while the player view is open goes to that view and closes the player", async () => {
    const { page, shot } = await running();
    await emit(page, "open-files", ["/media/film.mkv"]);
    await page.waitForFunction(() => (window as unknown as W).__quen.nav.playerOpen);
    await emit(page, "launch-action", { kind: "view", view: "music" });
    await page.waitForFunction(() => (window as unknown as W).__quen.nav.view === "music");
    expect(await state(page)).toMatchObject({ view: "music", playerOpen: false });
    await shot("second-launch-view");
  });

  it("with a video file while music plays replaces the music and opens the player view", async () => {
    const { page } = await running();
    await emit(page, "open-files", ["/music/song.flac"]);
    await page.waitForFunction(() => (window as unknown as W).__quen.player.url === "/music/song.flac");
    expect(await state(page)).toMatchObject({ playerOpen: false, kind: "audio" });
    await emit(page, "open-files", ["/media/film.mkv", "/media/other.mkv"]);
    await page.waitForFunction(() => (window as unknown as W).__quen.nav.playerOpen);
    expect(await state(page)).toMatchObject({ url: "/media/film.mkv", kind: "video", playerOpen: true });
    expect(await loads(page)).toEqual(["/music/song.flac", "/media/film.mkv"]);
  });
});
