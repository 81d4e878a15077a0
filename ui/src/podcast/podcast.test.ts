import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PodcastEpisode, PodcastShow } from "../lib/api/types";
import { AskTwice, latestEpisode, nextAutoDownload, nextCleanup, nextShowSpeed, plainText, rowFlags, ShowPatches, titleLines } from "./podcast.svelte";

const ep = (id: string, extra: Partial<PodcastEpisode> = {}): PodcastEpisode => ({
  id, feedUrl: "f", title: id, description: "", pubDate: 0, duration: 600, audioUrl: `https://a.example/${id}.mp3`, played: false, position: 0, ...extra,
});

describe("show setting chips", () => {
  it.each([
    [1, 1.2],
    [1.25, 1.3],
    [2, 1],
    [0, 1.2],
  ])("the speed chip goes from %d to %d", (from, to) => expect(nextShowSpeed(from)).toBe(to));

  it.each([
    [0, 1],
    [1, 3],
    [5, 0],
    [2, 0],
  ])("the auto-download chip goes from %d to %d", (from, to) => expect(nextAutoDownload(from)).toBe(to));

  it.each([
    [0, 1],
    [7, 30],
    [30, 0],
    [14, 0],
  ])("the cleanup chip goes from %d to %d", (from, to) => expect(nextCleanup(from)).toBe(to));
});

describe("episode rows", () => {
  const show = { newCount: 3 };
  const idle = { url: null, idle: true };
  const list = [ep("e1"), ep("e2", { position: 120 }), ep("e3", { played: true }), ep("e4")];

  it("marks new the unplayed unstarted among the show's newest, in progress the started ones", () => {
    const flags = list.map((e, i) => rowFlags(e, i, show, idle));
    expect(flags.map((f) => f.status)).toEqual(["new", "none", "played", "none"]);
    expect(flags.map((f) => f.inProgress)).toEqual([false, true, false, false]);
  });

  it("shows the playing mark for the playing file, its download too", () => {
    const saved = ep("e5", { localPath: "/data/podcasts/x/e5.mp3" });
    expect(rowFlags(saved, 0, show, { url: "/data/podcasts/x/e5.mp3", idle: false }).status).toBe("playing");
    expect(rowFlags(saved, 0, show, { url: saved.audioUrl, idle: true }).status).toBe("new");
  });

  it("plays the newest unplayed episode, else the newest", () => {
    expect(latestEpisode([ep("a", { played: true }), ep("b")])?.id).toBe("b");
    expect(latestEpisode([ep("a", { played: true })])?.id).toBe("a");
    expect(latestEpisode([])).toBeNull();
  });

  it("reads remote descriptions as text", () => {
    expect(plainText("<p>첫 줄<br>둘째&nbsp;줄</p>  <script>x</script>")).toBe("첫 줄 둘째 줄 x");
    expect(titleLines("  오늘의  뉴스 브리핑 ")).toEqual(["오늘의", "뉴스 브리핑"]);
  });
});

describe("download delete confirmation", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("deletes on a second press within 3 s and forgets the first press after", () => {
    const ask = new AskTwice();
    const runs: string[] = [];
    ask.press("a", () => runs.push("a"));
    expect(ask.asking).toBe("a");
    vi.advanceTimersByTime(2900);
    ask.press("a", () => runs.push("a"));
    expect(runs).toEqual(["a"]);
    ask.press("b", () => runs.push("b"));
    vi.advanceTimersByTime(3000);
    expect(ask.asking).toBeNull();
    ask.press("b", () => runs.push("b"));
    expect(runs).toEqual(["a"]);
    ask.press("c", () => runs.push("c"));
    expect(ask.asking).toBe("c");
  });
});

describe("show settings", () => {
  function setup() {
    let shows: PodcastShow[] = [{ feedUrl: "f", title: "쇼", speed: 1, notify: false, autoDownload: 0 } as PodcastShow];
    const pending: Array<{ patch: object; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
    let failures = 0;
    const patches = new ShowPatches({
      shows: () => shows,
      patch: (p) => (shows = shows.map((s) => (s.feedUrl === p.feedUrl ? { ...s, ...p } : s))),
      send: (_feed, patch) => new Promise((resolve, reject) => pending.push({ patch, resolve, reject })),
      failed: () => failures++,
    });
    return { patches, pending, show: () => shows[0]!, failures: () => failures };
  }

  it("keeps a second press when the first one fails after it", async () => {
    const s = setup();
    const first = s.patches.update("f", { speed: 1.2 });
    const second = s.patches.update("f", { notify: true });
    s.pending[0]!.reject("offline");
    await first;
    expect(s.show()).toMatchObject({ speed: 1.2, notify: true });
    expect(s.failures()).toBe(1);
    s.pending[1]!.resolve({ ...s.show(), speed: 1.2, notify: true });
    await second;
    expect(s.show()).toMatchObject({ speed: 1.2, notify: true });
  });

  it("puts back only the failed patch's own fields when it is the newest", async () => {
    const s = setup();
    const first = s.patches.update("f", { speed: 1.2 });
    s.pending[0]!.resolve({ ...s.show(), speed: 1.2 });
    await first;
    const second = s.patches.update("f", { autoDownload: 1 });
    s.pending[1]!.reject("offline");
    await second;
    expect(s.show()).toMatchObject({ speed: 1.2, autoDownload: 0 });
  });
});
