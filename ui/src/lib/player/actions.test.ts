import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings } from "../api/settings";
import type { HistoryEntry, LibraryFile } from "../api/types";
import { Osd } from "../services/osd.svelte";
import { Toasts } from "../services/toasts.svelte";
import { SettingsStore } from "../stores/settings.svelte";
import { parseTimeInput, PlayerActions, PlayerUi, SeekAccumulator, ShotToast, wheelAction, WheelSteps } from "./actions.svelte";
import { EngineSettings } from "./engineSettings.svelte";
import { EqFilter, Equalizer } from "./equalizer.svelte";
import {
  AutoNext,
  continueAt,
  folderItems,
  listNav,
  prepareOpenWith,
  recentVideos,
  watchStatus,
  type FolderDeps,
} from "./folder.svelte";
import { Subtitles } from "./subtitles.svelte";
import { fakePlayer, flush } from "./testing";

function rig(settings: Partial<ReturnType<typeof defaultSettings>> = {}) {
  const fake = fakePlayer();
  const osd = new Osd();
  const shown: string[] = [];
  const show = osd.show.bind(osd);
  osd.show = (kind, text, ms) => {
    shown.push(text);
    show(kind, text, ms);
  };
  const store = new SettingsStore({ inShell: false, get: async () => defaultSettings(), set: async () => defaultSettings() });
  void store.update(settings);
  const ui = new PlayerUi(fake.store, fake.clock.now);
  const accumulator = new SeekAccumulator(fake.store, ui, osd);
  const filter = new EqFilter({ engine: fake.engine, inShell: true, caps: () => fake.store.engineCaps, clock: fake.clock.now });
  const engineSettings = new EngineSettings({
    engine: fake.engine, inShell: true, settings: store, player: fake.store, equalizer: new Equalizer(store, filter),
  });
  const toasts = new Toasts();
  const nexts = new Map<string, string | null>();
  const scans = new Map<string, LibraryFile[]>();
  const lookups = new Map<string, HistoryEntry>();
  const deps: FolderDeps = {
    player: fake.store,
    scan: async (folder) => {
      const list = scans.get(folder);
      if (!list) throw "폴더를 열 수 없습니다";
      return list;
    },
    lookup: async (urls) => urls.map((u) => lookups.get(u) ?? null),
    next: async (path) => nexts.get(path) ?? null,
    previous: async () => null,
    addSubtitles: async (paths) => shown.push(`added ${paths.join(",")}`),
    toasts,
    osd,
    resumeSetting: () => store.value.resume !== false,
    autoplayNext: () => store.value.autoplayNext !== false,
    autoplayDelay: () => store.value.autoplayDelay,
    clock: fake.clock.now,
  };
  const autoNext = new AutoNext(deps);
  const shots: string[] = [];
  const shotToast = new ShotToast(osd, async () => null, async () => null);
  let mini = false;
  const actions = new PlayerActions({
    player: fake.store, ui, osd, engine: fake.engine, settings: store, engineSettings,
    subtitles: {} as Subtitles, autoNext, shotToast, accumulator, isMini: () => mini,
    closePlayerView: () => shots.push("closed"),
    saveShot: async (title) => {
      if (title === "fail") throw "no";
      return `/pics/${title}.png`;
    },
    pickFolder: async () => "/v/show",
    inShell: true,
  });
  return { ...fake, osd, shown, settings: store, ui, accumulator, toasts, nexts, scans, lookups, deps, autoNext, actions, shotToast, setMini: (m: boolean) => (mini = m) };
}

async function playing(r: ReturnType<typeof rig>, url = "/v/ep1.mkv", duration = 600, at = 60) {
  await r.store.init();
  await r.store.open(url);
  r.engine.emit({ type: "file-loaded" });
  await flush();
  r.engine.prop("idle-active", false);
  r.engine.prop("duration", duration);
  r.engine.prop("time-pos", at);
  r.engine.prop("pause", false);
  r.engine.clear();
}

const seeks = (r: ReturnType<typeof rig>) =>
  r.engine.log(["async"]).filter((l) => l.startsWith("async:seek")).map((l) => l.split(" ")[1]);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("seek accumulator", () => {
  it("builds three presses on one base, then starts again after 600 ms", async () => {
    const r = rig();
    await playing(r);
    for (let i = 0; i < 3; i++) {
      r.actions.skip(10);
      vi.advanceTimersByTime(200);
      r.clock.advance(200);
    }
    expect(seeks(r)).toEqual(["70.000", "80.000", "90.000"]);
    expect(r.shown).toEqual(["+10초", "+20초", "+30초"]);
    vi.advanceTimersByTime(600);
    r.engine.emit({ type: "seek" });
    r.engine.emit({ type: "playback-restart" });
    r.engine.prop("time-pos", 95);
    r.actions.skip(10);
    expect(seeks(r).at(-1)).toBe("105.000");
    r.actions.skip(10_000);
    expect(seeks(r).at(-1)).toBe("599.900");
  });
});

describe("chapters and the A-B loop", () => {
  const chapters = [{ time: 0, title: "Opening" }, { time: 100, title: "" }, { time: 200, title: "Part 3" }];

  it.each([
    [102, -1, "0.000"],
    [110, -1, "100.000"],
    [150, 1, "200.000"],
  ])("from %s going %s lands at %s", async (at, direction, target) => {
    const r = rig();
    await playing(r, "/v/a.mkv", 600, at);
    r.engine.prop("chapter-list", chapters);
    r.actions.chapter(direction as 1 | -1);
    expect(seeks(r)).toEqual([target]);
  });

  it("tells the ends and chapterless files", async () => {
    const r = rig();
    await playing(r, "/v/a.mkv", 600, 250);
    r.actions.chapter(1);
    expect(r.shown.at(-1)).toBe("챕터가 없어요");
    r.engine.prop("chapter-list", chapters);
    r.actions.chapter(1);
    expect(r.shown.at(-1)).toBe("마지막 챕터예요");
    r.engine.prop("chapter-list", [{ time: 10 }]);
    r.engine.prop("time-pos", 5);
    r.actions.chapter(-1);
    expect(seeks(r)).toEqual([]);
    expect(r.shown.at(-1)).toBe("첫 번째 챕터예요");
  });

  it("needs 0.2 s between A and B, in whole milliseconds", async () => {
    const r = rig();
    await playing(r, "/v/a.mkv", 600, 10);
    r.engine.prop("pause", true);
    r.actions.cycleAbLoop();
    r.engine.prop("time-pos", 10.1994);
    r.actions.cycleAbLoop();
    expect(r.store.abLoopB).toBeNull();
    r.engine.prop("time-pos", 10.2);
    r.actions.cycleAbLoop();
    expect([r.store.abLoopA, r.store.abLoopB]).toEqual([10, 10.2]);
    expect(r.shown.at(-1)).toBe("구간 반복 0:10 – 0:10");
    r.actions.cycleAbLoop();
    expect(r.store.abLoopA).toBeNull();
  });

  // The engine loops only when B lies ahead of its playback; an end point taken at the playing
  // position arrives after playback has passed it.
  it("goes back to A when B is set at the playing position, and only then", async () => {
    const r = rig();
    await playing(r, "/v/a.mkv", 600, 10);
    r.actions.cycleAbLoop();
    r.engine.prop("time-pos", 20);
    r.actions.cycleAbLoop();
    expect([r.store.abLoopA, r.store.abLoopB]).toEqual([10, 20]);
    expect(seeks(r)).toEqual(["10.000"]);

    r.actions.cycleAbLoop();
    r.engine.emit({ type: "seek" });
    r.engine.emit({ type: "playback-restart" });
    r.engine.clear();
    r.engine.prop("time-pos", 30);
    r.actions.cycleAbLoop();
    r.engine.prop("time-pos", 25);
    r.actions.cycleAbLoop();
    expect([r.store.abLoopA, r.store.abLoopB]).toEqual([25, 30]);
    expect(seeks(r)).toEqual([]);

    r.actions.cycleAbLoop();
    r.engine.prop("pause", true);
    r.actions.cycleAbLoop();
    r.engine.prop("time-pos", 40);
    r.actions.cycleAbLoop();
    expect(seeks(r)).toEqual([]);
  });
});

describe("shared controls", () => {
  it("changes volume, speed and delays with their messages", async () => {
    const r = rig();
    await playing(r);
    r.actions.volumeBy(80);
    expect(r.shown.at(-1)).toBe("음량 150%");
    r.actions.speedBy(0.1);
    expect(r.shown.at(-1)).toBe("속도 1.1×");
    r.actions.subDelayBy(-1.25);
    expect(r.shown.at(-1)).toBe("자막 \u22121.3초");
    r.actions.audioDelayBy(1.25);
    expect(r.shown.at(-1)).toBe("소리 +1.3초");
    r.actions.setSubScale(3);
    expect(r.store.subScale).toBe(1.5);
  });

  it("loops the file, pairs a second subtitle, steps a line and resets the sync, with their messages", async () => {
    const r = rig();
    await playing(r);
    r.actions.toggleLoop();
    r.actions.toggleLoop();
    expect(r.shown.slice(-2)).toEqual(["한 파일 반복 켬", "한 파일 반복 끔"]);

    r.engine.prop("track-list", [
      { id: 1, type: "sub", lang: "ko" },
      { id: 2, type: "sub", lang: "ko" },
      { id: 3, type: "sub", lang: "en" },
    ]);
    r.engine.prop("sid", 1);
    r.actions.toggleDualSubs();
    expect(r.store.secondarySid).toBe(3);
    r.actions.toggleDualSubs();
    expect(r.store.secondarySid).toBe(false);

    r.engine.answers.set("command:sub-step", new Error("no line"));
    r.actions.subStep(1);
    await flush();
    expect(r.shown.at(-1)).toBe("맞출 대사를 찾지 못했어요");
    r.engine.answers.delete("command:sub-step");
    r.actions.subStep(-1);
    await flush();
    r.engine.prop("sub-delay", 2.5);
    vi.advanceTimersByTime(150);
    expect(r.shown.at(-1)).toBe("자막 +2.5초");

    r.actions.setSubSpeed(25 / 23.976, "25 → 23.976 fps");
    expect(r.shown.at(-1)).toBe("자막 프레임 속도 · 25 → 23.976 fps");
    r.actions.resetSync();
    expect(r.shown.at(-1)).toBe("싱크를 원래대로 돌렸어요");
    expect(r.engine.log()).toEqual([
      "set:loop-file inf",
      "set:loop-file no",
      "set:secondary-sid 3",
      "set:secondary-sid no",
      "command:sub-step 1",
      "command:sub-step -1",
      `set:sub-speed ${25 / 23.976}`,
      "set:sub-delay 0",
      "set:audio-delay 0",
    ]);
  });

  it("hides the controls 2 s after the last poke only while they may hide", async () => {
    const r = rig();
    await playing(r);
    r.ui.poke();
    vi.advanceTimersByTime(1999);
    expect(r.ui.controlsVisible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(r.ui.controlsVisible).toBe(false);
    r.ui.togglePanel("subs");
    vi.advanceTimersByTime(5000);
    expect(r.ui.controlsVisible).toBe(true);
    r.ui.closePanel();
    r.engine.prop("pause", true);
    r.ui.poke();
    vi.advanceTimersByTime(5000);
    expect(r.ui.controlsVisible).toBe(true);
  });

  it("saves screenshots and falls back to the engine's own", async () => {
    const r = rig();
    await playing(r);
    await r.actions.screenshot();
    expect(r.shotToast.path).toBe("/pics/ep1.png");
    r.store.title = "fail";
    await r.actions.screenshot();
    expect(r.engine.log(["async"]).at(-1)).toBe("async:screenshot video");
    expect(r.shown.at(-1)).toBe("스크린샷 저장됨");
  });
});

describe("time entry and the wheel", () => {
  it.each([
    ["１：３０", 0, { seconds: 90 }],
    ["1:75", 0, { reason: "format" }],
    ["50%", 600, { seconds: 300 }],
    ["150%", 600, { reason: "too-long" }],
    ["10%", 0, { reason: "percent-needs-duration" }],
    ["1시간 2분", 0, { seconds: 3720 }],
    ["2m30s", 0, { seconds: 150 }],
    ["1:02:03.5", 0, { seconds: 3723.5 }],
    ["  ", 0, { reason: "empty" }],
    ["700", 600, { reason: "too-long" }],
    ["abc", 0, { reason: "format" }],
  ])("reads %s (duration %s)", (text, duration, want) => {
    expect(parseTimeInput(text, duration)).toEqual(want);
  });

  it("maps wheel notches", () => {
    const up = { deltaX: 0, deltaY: -100, ctrlKey: false, shiftKey: false };
    expect(wheelAction(up, "volume")).toEqual({ kind: "volume", delta: 5 });
    expect(wheelAction({ ...up, shiftKey: true }, "volume", false, 10)).toEqual({ kind: "seek", delta: 10 });
    expect(wheelAction({ ...up, ctrlKey: true }, "seek")).toEqual({ kind: "speed", delta: 0.25 });
    expect(wheelAction({ ...up, deltaY: 0, deltaX: 30 }, "seek")).toEqual({ kind: "seek", delta: -5 });
    expect(wheelAction({ ...up, deltaY: 0 }, "seek")).toBeNull();
  });

  it("counts touchpad deltas into steps", () => {
    let now = 0;
    const steps = new WheelSteps(() => now);
    const results = [30, 30, 30, 30].map((d) => {
      now += 16;
      return steps.push(d);
    });
    expect(results).toEqual([0, 0, 0, 1]);
    now += 16;
    expect(steps.push(80)).toBe(1);
    now += 16;
    expect(steps.push(30)).toBe(0);
    now += 16;
    expect(steps.push(-30)).toBe(0);
    now += 16;
    expect(steps.push(-80)).toBe(-1);
    now += 500;
    expect(steps.push(-60)).toBe(-1);
  });
});

describe("watch status and where to continue", () => {
  const entry = (position: number, duration: number, updatedAt = 1) => ({ position, duration, updatedAt });

  it("classifies entries", () => {
    expect(watchStatus(entry(590, 600)).status).toBe("done");
    expect(watchStatus(entry(950, 1000)).status).toBe("done");
    expect(watchStatus(entry(6, 600)).status).toBe("partial");
    expect(watchStatus(entry(5, 600)).status).toBe("new");
    expect(watchStatus(null)).toEqual({ status: "new", position: 0, duration: 0, updatedAt: 0 });
  });

  it("continues at the newest partial, else the next unfinished", () => {
    const s = (p: number, u: number) => watchStatus(entry(p, 600, u));
    expect(continueAt([s(600, 1), s(600, 2), s(600, 3), s(300, 4)])).toEqual({ index: 3, kind: "resume", position: 300 });
    expect(continueAt([s(0, 0), s(600, 5), s(600, 1), s(0, 0)])).toEqual({ index: 3, kind: "next", position: 0 });
    expect(continueAt([s(600, 5), s(200, 1)])).toEqual({ index: 1, kind: "next", position: 200 });
    expect(continueAt([s(0, 0), s(0, 0)])).toBeNull();
    expect(continueAt([s(600, 5)])).toBeNull();
  });

  it("navigates lists", () => {
    expect(listNav(-1, 5, "ArrowDown")).toBe(0);
    expect(listNav(4, 5, "ArrowDown")).toBe(0);
    expect(listNav(0, 5, "ArrowUp")).toBe(4);
    expect(listNav(9, 5, "End")).toBe(4);
    expect(listNav(9, 5, "x", 7)).toBe(4);
    expect(listNav(2, 0, "Home")).toBe(-1);
  });

  it("lists a folder and the recent videos beside it", () => {
    const file = (name: string, kind: "video" | "audio" = "video"): LibraryFile => ({ path: `/v/${name}`, name, size: 1, modified: 0, kind });
    // In the backend's natural order, which "다음 파일" follows too (Latin names before Hangul
    // ones, where the page's Korean collator would put them after).
    const scan = [file("Ep1.mkv"), file("ep2.mkv"), file("ep10.mkv"), file("song.mp3", "audio"), file("영화.mkv")];
    const { items, current } = folderItems(scan, "file:///v/ep2.mkv");
    expect(items.map((i) => i.name)).toEqual(["Ep1.mkv", "ep2.mkv", "ep10.mkv", "영화.mkv"]);
    expect(current).toBe(1);
    expect(folderItems(scan, "/v/song.mp3").items).toHaveLength(5);
    const history = [
      { id: "1", url: "/v/ep2.mkv", title: "", kind: "video", position: 0, duration: 0, updatedAt: 5 },
      { id: "2", url: "/x/other.mkv", title: "", kind: "video", position: 0, duration: 0, updatedAt: 3 },
      { id: "3", url: "/x/newer.mkv", title: "", kind: "video", position: 0, duration: 0, updatedAt: 9 },
      { id: "4", url: "/x/a.mp3", title: "", kind: "audio", position: 0, duration: 0, updatedAt: 10 },
    ];
    expect(recentVideos(history, "/v/ep2.mkv", items).map((h) => h.url)).toEqual(["/x/newer.mkv", "/x/other.mkv"]);
  });
});

describe("preparing dropped paths", () => {
  const episodes = ["/v/show/e1.mkv", "/v/show/e2.mkv", "/v/show/e3.mkv", "/v/show/e4.mkv", "/v/show/e5.mkv"];
  const listing = episodes.map((path) => ({ path, name: path.slice(8), size: 1, modified: 0, kind: "video" as const }));
  const seen = (url: string, position: number, updatedAt: number): HistoryEntry => ({
    id: url, url, title: "", kind: "video", position, duration: 600, updatedAt,
  });

  it("starts a folder at the half-watched episode", async () => {
    const r = rig();
    r.scans.set("/v/show", listing);
    [1, 2, 3].forEach((n) => r.lookups.set(`/v/show/e${n}.mkv`, seen(`/v/show/e${n}.mkv`, 600, n)));
    r.lookups.set("/v/show/e4.mkv", seen("/v/show/e4.mkv", 300, 4));
    expect(await prepareOpenWith(r.deps, ["/v/show"])).toEqual(episodes.slice(3));
    expect(r.toasts.items.at(-1)?.text).toBe("e4 · 보던 곳부터 이어서 봐요");
    await r.settings.update({ resume: false });
    await prepareOpenWith(r.deps, ["/v/show"]);
    expect(r.toasts.items.at(-1)?.text).toBe("e4부터 이어서 봐요");
  });

  it("opens from the first file with no toast when that is where to continue", async () => {
    const r = rig();
    r.scans.set("/v/show", listing);
    r.lookups.set("/v/show/e2.mkv", seen("/v/show/e2.mkv", 0, 0));
    expect(await prepareOpenWith(r.deps, ["/v/show"])).toEqual(episodes);
    expect(r.toasts.items).toEqual([]);
  });

  it("keeps media, expands folders, passes unreadable ones on and drops subtitles", async () => {
    const r = rig();
    r.scans.set("/v/show", listing.slice(0, 2));
    r.scans.set("/v/empty", []);
    expect(await prepareOpenWith(r.deps, ["/v/a.mkv", "/v/a.srt"])).toEqual(["/v/a.mkv"]);
    expect(await prepareOpenWith(r.deps, ["/v/show", "/v/empty", "/v/x.srt", "/v/gone", "https://x/y"])).toEqual([
      ...episodes.slice(0, 2),
      "/v/gone",
      "https://x/y",
    ]);
    expect(await prepareOpenWith(r.deps, ["/v/empty"])).toEqual([]);
    expect(r.toasts.items.at(-1)?.text).toBe("이 폴더에는 재생할 수 있는 파일이 없어요");
  });

  it("adds subtitles to a playing video, and refuses them otherwise", async () => {
    const r = rig();
    expect(await prepareOpenWith(r.deps, ["/v/a.srt"])).toEqual([]);
    expect(r.toasts.items.at(-1)?.text).toBe("자막 파일은 영상을 재생하는 중에 끌어다 놓아 주세요");
    await playing(r);
    expect(await prepareOpenWith(r.deps, ["/v/a.srt", "/v/b.smi"])).toEqual([]);
    expect(r.shown.at(-1)).toBe("added /v/a.srt,/v/b.smi");
  });
});

describe("autoplay next", () => {
  it.each([
    [0, 0],
    [120, 60_000],
    [Number.NaN, 5000],
  ])("with a delay setting of %s waits %s ms", async (setting, wait) => {
    const r = rig({ autoplayDelay: setting });
    await playing(r, "/v/show/e1.mkv");
    r.engine.prop("eof-reached", true);
    r.nexts.set("/v/show/e1.mkv", "/v/show/e2.mkv");
    const opened: string[] = [];
    await r.autoNext.handleEnd(async (p) => void opened.push(p));
    if (wait === 0) {
      expect(opened).toEqual(["/v/show/e2.mkv"]);
      expect(r.autoNext.nextPath).toBeNull();
      return;
    }
    expect(r.autoNext).toMatchObject({ nextPath: "/v/show/e2.mkv", nextTitle: "e2", delayMs: wait });
    vi.advanceTimersByTime(wait - 1);
    expect(opened).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(opened).toEqual(["/v/show/e2.mkv"]);
  });

  it("shows the end card for the last file and for streams, once per address", async () => {
    const r = rig();
    await playing(r, "/v/show/e5.mkv");
    r.engine.prop("eof-reached", true);
    await r.autoNext.handleEnd(async () => {});
    expect(r.autoNext).toMatchObject({ ended: true, nextPath: null });
    r.autoNext.reset();
    await playing(r, "https://x/stream.mp4");
    r.engine.prop("eof-reached", true);
    await r.autoNext.handleEnd(async () => {});
    expect(r.autoNext.ended).toBe(true);
  });
});
