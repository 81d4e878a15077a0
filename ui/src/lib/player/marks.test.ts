import { describe, expect, it } from "vitest";
import type { Bookmark, FolderSkip } from "../api/types";
import { Osd } from "../services/osd.svelte";
import { BOOKMARK_CAP, Bookmarks, bookmarkName, currentPart, mergedMarks, outroStart, SeriesSkip, type MarksBackend } from "./marks.svelte";
import { fakePlayer } from "./testing";

function setup(url = "/media/show/ep1.mkv", options: { duration?: number; prefs?: FolderSkip | null; subText?: unknown } = {}) {
  const { store: player, engine } = fakePlayer();
  player.url = url;
  player.kind = "video";
  player.idle = false;
  player.loading = false;
  player.seekable = true;
  player.paused = true;
  player.duration = options.duration ?? 1200;
  const osd = new Osd();
  const saved: Array<[string, unknown]> = [];
  const backend: MarksBackend = {
    bookmarks: async () => [],
    setBookmarks: async (path, list) => (saved.push([path, list]), list),
    folderSkip: async () => options.prefs ?? null,
    setFolderSkip: async (folder, skip) => (saved.push([folder, skip]), skip),
    subText: async () => options.subText ?? "",
  };
  const deps = { player, osd, backend, inShell: true, clock: () => 1_000 };
  return { player, engine, osd, saved, bookmarks: new Bookmarks(deps), skip: new SeriesSkip(deps) };
}

const at = (s: ReturnType<typeof setup>, time: number) => {
  s.player.timePos = time;
};
const bm = (time: number, name = ""): Bookmark => ({ time, name, created: 0 });
const seeks = (s: ReturnType<typeof setup>) => s.engine.log(["async"]).map((l) => l.split(" ").slice(0, 2).join(" "));

describe("bookmarks", () => {
  it.each([
    [0.5, 0.3, false],
    [0.5, 1.0, true],
    [0.2, 0.7, true],
    [0.7, 0.2, true],
    [10.04, 10.5, true],
  ])("beside %d, adding at %d adds: %s", async (existing, time, adds) => {
    const s = setup();
    await s.bookmarks.load();
    s.bookmarks.list = [bm(existing)];
    await s.bookmarks.add(time);
    expect(s.bookmarks.list.length).toBe(adds ? 2 : 1);
    expect(s.osd.text).toEqual(adds ? expect.stringMatching(/^책갈피 · /) : "여기에는 이미 책갈피가 있어요");
  });

  it.each([
    [BOOKMARK_CAP - 1, null],
    [BOOKMARK_CAP, "책갈피는 200개까지 남아서 1개를 뺐어요"],
    [5_000, "책갈피는 200개까지 남아서 4801개를 뺐어요"],
  ])("adding to %i bookmarks tells what the cap removes", async (count, notice) => {
    const s = setup(undefined, { duration: 100_000 });
    await s.bookmarks.load();
    s.bookmarks.list = Array.from({ length: count }, (_, i) => bm(i * 10));
    await s.bookmarks.add(99_999);
    expect(s.bookmarks.list).toHaveLength(count + 1);
    expect(s.osd.text).toEqual(notice ?? expect.stringMatching(/^책갈피 · /));
  });

  it.each([
    // times, duration, width, gap, drawn
    [[10, 20, 30], 100, 1000, 7, [10, 20, 30]],
    [[10, 10.5, 30], 100, 1000, 7, [10, 30]],
    [[30, 10, 10.69, 10.71], 100, 1000, 7, [10, 10.71, 30]],
    [[-1, 0, 100, 150], 100, 1000, 7, [0]],
    [[1, 2], 0, 1000, 7, []],
  ])("draws %j over %is on %ipx with a %ipx gap as %j", (times, duration, width, gap, drawn) => {
    expect(mergedMarks(times, duration, width, gap)).toEqual(drawn);
  });

  it("draws no more marks than the bar has room for", () => {
    const times = Array.from({ length: 5_000 }, (_, i) => i * 0.7);
    expect(mergedMarks(times, 3_600, 700, 7).length).toBeLessThanOrEqual(101);
  });

  it("names a bookmark after the subtitle on screen, cut at 60", async () => {
    const long = "첫 줄\n둘째   줄 " + "가".repeat(80);
    const s = setup(undefined, { subText: long });
    await s.bookmarks.load();
    await s.bookmarks.add(12.345);
    const [added] = s.bookmarks.list;
    expect(added?.time).toBe(12.3);
    expect(added?.name).toBe(("첫 줄 둘째 줄 " + "가".repeat(80)).slice(0, 60));
    expect(s.saved).toEqual([["/media/show/ep1.mkv", s.bookmarks.list]]);
    expect(bookmarkName(42)).toBe("");
  });

  it("steps back from 10.0 past a bookmark within 1.5 s, and says when there is none", async () => {
    const s = setup();
    await s.bookmarks.load();
    s.bookmarks.list = [bm(5), bm(9, "장면")];
    at(s, 10);
    s.bookmarks.step(-1);
    expect(seeks(s)).toEqual(["async:seek 5.000"]);
    at(s, 8.5);
    s.bookmarks.step(1);
    expect(s.osd.text).toBe("다음 책갈피가 없어요");
    at(s, 8.4);
    s.bookmarks.step(1);
    expect(s.osd.text).toBe("0:09 · 장면");
    s.bookmarks.list = [];
    s.bookmarks.step(-1);
    expect(s.osd.text).toBe("책갈피가 없어요 · B로 추가");
  });

  it("gives network addresses and live media no bookmarks", async () => {
    for (const url of ["https://cdn.example/a.mp4", "/media/a.mkv"]) {
      const s = setup(url);
      if (url.startsWith("/")) s.player.kind = "live";
      await s.bookmarks.load();
      expect(s.bookmarks.available).toBe(false);
      await s.bookmarks.add(3);
      expect(s.saved).toEqual([]);
    }
  });

  it("keeps an edit made while the list was loading", async () => {
    const s = setup();
    let release: (list: Bookmark[]) => void = () => {};
    const slow = new Bookmarks({
      player: s.player,
      osd: s.osd,
      inShell: true,
      clock: () => 0,
      backend: { ...({} as MarksBackend), bookmarks: () => new Promise((r) => (release = r)), setBookmarks: async (_p, l) => l, subText: async () => "" },
    });
    const loading = slow.load();
    slow.clear();
    release([bm(3)]);
    await loading;
    expect(slow.list).toEqual([]);
    expect(slow.label(bm(1), 2)).toBe("책갈피 3");
  });
});

describe("opening and ending skip", () => {
  const prefs = (p: Partial<FolderSkip>): FolderSkip => ({ introStart: null, introEnd: null, outroLen: null, auto: false, ...p });

  it("places the ending and skips it to 0.3 s before the end", async () => {
    expect(outroStart(prefs({ outroLen: 90 }), 1200)).toBe(1110);
    expect(outroStart(prefs({ outroLen: 1199.5 }), 1200)).toBeNull();
    expect(outroStart(prefs({ outroLen: 0 }), 1200)).toBeNull();
    const s = setup(undefined, { prefs: prefs({ outroLen: 90 }) });
    await s.skip.load();
    expect(s.skip.folder).toBe("/media/show");
    expect(s.skip.ranges(1200)).toEqual({ intro: null, outro: [1110, 1200] });
    s.skip.tick(1109);
    expect(s.skip.offer).toBeNull();
    s.skip.tick(1110);
    expect(s.skip.offer).toBe("outro");
    s.skip.skip();
    expect(seeks(s)).toEqual(["async:seek 1199.700"]);
    expect(s.osd.text).toBe("엔딩 건너뜀");
    s.skip.tick(1111);
    expect(s.skip.offer).toBeNull();
  });

  it("offers instead of skipping while paused with auto on, and skips at the next report once playing", async () => {
    const s = setup(undefined, { prefs: prefs({ introStart: 10, introEnd: 100, auto: true }) });
    await s.skip.load();
    s.skip.tick(20);
    expect(s.skip.offer).toBe("intro");
    expect(seeks(s)).toEqual([]);
    s.player.paused = false;
    s.skip.tick(21);
    expect(seeks(s)).toEqual(["async:seek 100.000"]);
    expect(s.osd.text).toBe("오프닝을 건너뛰었어요");
    expect(currentPart(prefs({ introEnd: 100 }), 99.5, 1200)).toBeNull();
    expect(currentPart(prefs({ introStart: 10, introEnd: 100 }), 5, 1200)).toBeNull();
  });

  it("marks the opening's end before its start by clearing the start, and clears the folder", async () => {
    const s = setup(undefined, { prefs: prefs({ introStart: 50 }) });
    await s.skip.load();
    at(s, 40.04);
    s.skip.mark("introEnd");
    expect(s.skip.prefs).toEqual(prefs({ introStart: null, introEnd: 40 }));
    at(s, 1100);
    s.skip.mark("outroStart");
    expect(s.skip.prefs?.outroLen).toBe(100);
    // Marked kinds are not offered in this file.
    s.skip.tick(1150);
    expect(s.skip.offer).toBeNull();
    s.skip.clear();
    expect(s.skip.prefs).toBeNull();
    expect(s.saved.at(-1)).toEqual(["/media/show", null]);
    expect(s.skip.ranges(1200)).toEqual({ intro: null, outro: null });
  });

  it("keeps no preferences for network videos", async () => {
    const s = setup("https://cdn.example/show/ep1.mp4", { prefs: prefs({ introEnd: 10 }) });
    await s.skip.load();
    expect([s.skip.folder, s.skip.prefs]).toEqual([null, null]);
    s.skip.mark("introEnd");
    expect(s.saved).toEqual([]);
  });
});
