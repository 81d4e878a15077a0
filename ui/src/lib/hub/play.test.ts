import { afterEach, describe, expect, it, vi } from "vitest";
import type { Args } from "../api/backend";
import type { LiveChannel, Station } from "../api/types";
import { defaultSettings } from "../api/settings";
import { isOnlineVideo, isStreamAddress } from "../player/address";
import { LIVE_LOAD_OPTIONS } from "../player/player.svelte";
import { fakePlayer, flush } from "../player/testing";
import { Osd } from "../services/osd.svelte";
import { Toasts } from "../services/toasts.svelte";
import { Nav } from "../stores/nav.svelte";
import { SettingsStore } from "../stores/settings.svelte";
import { Hub, HubUi } from "./hub.svelte";
import { Play, stationSource, stepTarget } from "./play.svelte";

const station = (id: string, extra: Partial<Station> = {}): Station => ({
  id,
  name: `S${id}`,
  streamUrl: `https://radio.example/${id}`,
  source: "kbox",
  frequency: "",
  genre: "",
  country: "",
  favicon: "",
  homepage: "",
  codec: "",
  bitrate: 0,
  now: "",
  ...extra,
});

function setup(options: { inShell?: boolean; prepared?: (paths: readonly string[]) => Promise<string[]> } = {}) {
  const { engine, backend, store: player } = fakePlayer({ resume: false });
  const nav = new Nav();
  const settings = new SettingsStore({ inShell: false, get: async () => defaultSettings(), set: async () => defaultSettings() });
  const toasts = new Toasts();
  const osd = new Osd();
  const historyLoads: number[] = [];
  const hub = new Hub(async () => [], () => true);
  vi.spyOn(hub.history, "load").mockImplementation(async (force?: boolean) => void historyLoads.push(force ? 1 : 0));
  const dialogs: Args[] = [];
  const events: string[] = [];
  const dialogAnswer: { value: unknown } = { value: null };
  const play = new Play({
    player,
    nav,
    settings,
    toasts,
    osd,
    hub,
    hubUi: new HubUi(),
    inShell: options.inShell ?? true,
    prepareOpen: options.prepared ?? (async (paths) => [...paths]),
    dialog: async (args) => {
      dialogs.push(args);
      if (dialogAnswer.value instanceof Error) throw dialogAnswer.value;
      return dialogAnswer.value;
    },
    openUrl: async (url) => void events.push(`open ${url}`),
    loadPlayer: async () => void events.push("load player"),
    closeHoles: async () => void events.push("close holes"),
    onlineVideo: () => undefined,
    markEpisode: async (feed, id, patch) => void events.push(`mark ${feed} ${id} ${JSON.stringify(patch)}`),
    assocSetup: async () => ({}) as never,
  });
  return { engine, backend, player, nav, settings, toasts, osd, hub, play, dialogs, dialogAnswer, events, historyLoads };
}

const loads = (engine: ReturnType<typeof fakePlayer>["engine"]) =>
  engine.log(["command"]).filter((line) => line.startsWith("command:loadfile"));

afterEach(() => vi.restoreAllMocks());

describe("the online-video test", () => {
  it.each([
    ["https://www.youtube.com/watch?v=abc", true],
    ["https://m.youtube.com/clip.mp4", true],
    ["https://YOUTU.BE./abc", true],
    ["https://vimeo.com./123", true],
    ["https://cdn.example.com/video/clip.mp4", false],
    ["https://cdn.example.com/video/clip.MP4?x=1", false],
    ["https://cdn.example.com/live/playlist.m3u8", false],
    ["https://example.com/watch", true],
    ["https://example.com/", true],
    ["https://example.com/a%2Emp4", false],
    ["https://notyoutube.com/a.mp4", false],
    ["ftp://youtube.com/a", false],
    ["/home/a/clip.mkv", false],
    ["not an address", false],
  ])("%s → %s", (url, yes) => expect(isOnlineVideo(url)).toBe(yes));
});

describe("the network-stream test", () => {
  it.each([
    ["https://radio.example/live", true],
    ["  http://radio.example/live  ", true],
    ["rtmp://host/app", true],
    ["rtmps://host/app", true],
    ["rtsp://cam/1", true],
    ["mms://host/a", true],
    ["mmsh://host/a", true],
    ["srt://host:9000", true],
    ["kbox://channel/x", true],
    ["kbox://channel/", false],
    ["/home/a/radio.mp3", false],
    ["file:///etc/passwd", false],
    ["av://lavfi:sine", false],
    ["lavfi://sine", false],
    ["edl://a.mkv", false],
    ["https://radio.example/a b", false],
    ["", false],
  ])("%j → %s", (url, yes) => expect(isStreamAddress(url)).toBe(yes));
});

describe("station sources and steps", () => {
  it.each([
    [{ frequency: "FM 89.1", genre: "뉴스" }, "FM 89.1"],
    [{ frequency: "89.1", genre: "뉴스" }, "89.1 MHz"],
    [{ frequency: " ", genre: "뉴스" }, "뉴스"],
    [{ frequency: "", genre: "" }, ""],
  ])("%j gives %j", (s, source) => expect(stationSource(s)).toBe(source));

  const list = ["a", "b", "c", "d", "e"].map((id) => station(id));
  it.each([
    // one favourite: the whole list, wrapping
    [["b"], "b", 1, "c"],
    [["b"], "e", 1, "a"],
    [["b"], "a", -1, "e"],
    // three favourites: only they, and from outside them a step back takes the last
    [["b", "c", "e"], "d", -1, "e"],
    [["b", "c", "e"], "d", 1, "b"],
    [["b", "c", "e"], "e", 1, "b"],
    [["b", "c", "e"], null, -1, "e"],
  ] as const)("favourites %j, playing %s, step %d → %s", (favs, current, step, expected) => {
    const at = current === null ? null : (list.find((s) => s.id === current) ?? null);
    expect(stepTarget(list, favs, at, step)?.id).toBe(expected);
  });

  it("has nothing to step through in an empty list", () => {
    expect(stepTarget([], ["a"], null, 1)).toBeNull();
  });
});

describe("openFiles", () => {
  it("opens only the first prepared item and the player view for a video", async () => {
    const s = setup({ prepared: async () => ["/v/ep4.mkv", "/v/ep5.mkv"] });
    await s.play.openFiles(["/v", "/v/a.srt", "/v/x.mkv"]);
    expect(loads(s.engine)).toEqual(["command:loadfile /v/ep4.mkv replace"]);
    expect(s.nav.playerOpen).toBe(true);
    expect(s.events).toEqual(["close holes", "load player"]);
  });

  it("keeps the page where it is for audio, unless in player-only mode", async () => {
    const s = setup();
    await s.play.openFiles(["/m/song.flac"]);
    expect(loads(s.engine)).toEqual(["command:loadfile /m/song.flac replace"]);
    expect(s.nav.playerOpen).toBe(false);
    s.nav.go("launcher");
    s.nav.playerOpen = false;
    await s.play.openFiles(["/m/song.flac"]);
    expect(s.nav.playerOpen).toBe(true);
  });

  // Matroska and Ogg audio and audiobooks were taken for video and opened the player on "Opening video".
  it.each(["/m/song.mka", "/m/song.oga", "/m/book.m4b"])("opens %s as audio and keeps the page", async (path) => {
    const s = setup();
    await s.play.openFiles([path]);
    expect(loads(s.engine)).toEqual([`command:loadfile ${path} replace`]);
    expect(s.nav.playerOpen).toBe(false);
    expect(s.player.kind).toBe("audio");
  });

  it("uses the list as it is when the preparation fails, and stops on an empty result", async () => {
    const failing = setup({ prepared: async () => Promise.reject(new Error("scan")) });
    await failing.play.openFiles(["/v/a.mkv"]);
    expect(loads(failing.engine)).toEqual(["command:loadfile /v/a.mkv replace"]);
    const empty = setup({ prepared: async () => [] });
    await empty.play.openFiles(["/v/a.srt"]);
    expect(loads(empty.engine)).toEqual([]);
    expect(empty.nav.playerOpen).toBe(false);
  });

  it("reports a refused load", async () => {
    const s = setup();
    s.engine.answers.set("command:loadfile", new Error("loadfile refused"));
    await s.play.openFiles(["/v/a.mkv"]);
    expect(s.player.error).toBe("loadfile refused");
    expect(s.toasts.items.map((toast) => toast.text)).toEqual(["파일을 열지 못했어요 — 잠시 뒤 다시 시도해 주세요"]);
  });
});

describe("openFiles overtaken", () => {
  it("drops a folder still being prepared when a newer open came", async () => {
    const held: Array<() => void> = [];
    const s = setup({
      prepared: (paths) =>
        paths[0] === "/v" ? new Promise((resolve) => held.push(() => resolve(["/v/ep1.mkv", "/v/ep2.mkv"]))) : Promise.resolve([...paths]),
    });
    const folder = s.play.openFiles(["/v"]);
    await s.play.openFiles(["/m/b.mkv"]);
    held.shift()?.();
    await folder;
    expect(loads(s.engine)).toEqual(["command:loadfile /m/b.mkv replace"]);
    expect(s.player.url).toBe("/m/b.mkv");
    // Any other open overtakes it too.
    const again = s.play.openFiles(["/v"]);
    await s.play.playUrl("https://cdn.example/live.m3u8", { kind: "live" });
    held.shift()?.();
    await again;
    expect(loads(s.engine).at(-1)).toBe(`command:loadfile https://cdn.example/live.m3u8 replace ${LIVE_LOAD_OPTIONS}`);
    expect(s.player.url).toBe("https://cdn.example/live.m3u8");
  });

  it("says a failed song that left the page where it was, and leaves the open player's card alone", async () => {
    const s = setup();
    await s.player.init();
    await s.play.openFiles(["/m/gone.flac"]);
    s.engine.emit({ type: "end-file", reason: "error", error: "loading failed: No such file or directory" });
    expect(s.nav.playerOpen).toBe(false);
    expect(s.toasts.items.map((toast) => toast.text)).toEqual(["파일을 찾을 수 없어요"]);
    await s.play.openFiles(["/v/broken.mkv"]);
    s.engine.emit({ type: "end-file", reason: "error", error: "unrecognized file format" });
    expect(s.nav.playerOpen).toBe(true);
    expect(s.toasts.items).toHaveLength(1);
  });
});

describe("the open dialog and the folder dialog", () => {
  it("offers both filters and opens the choice", async () => {
    const s = setup();
    s.dialogAnswer.value = ["/v/a.mkv", "/v/b.mkv"];
    await s.play.pickAndOpenFiles();
    expect(s.dialogs).toHaveLength(1);
    const args = s.dialogs[0] as { multiple: boolean; title: string; filters: { name: string; extensions: string[] }[] };
    expect(args.multiple).toBe(true);
    expect(args.title).toBe("파일 열기");
    expect(args.filters.map((f) => [f.name, f.extensions.length])).toEqual([
      ["영상과 음악", 28],
      ["모든 파일", 1],
    ]);
    expect(args.filters[1]?.extensions).toEqual(["*"]);
    expect(loads(s.engine)).toEqual(["command:loadfile /v/a.mkv replace"]);
    expect((args as { defaultPath?: string }).defaultPath).toBeUndefined();
    // The next dialog starts where the last file came from.
    await s.play.openFiles(["https://example.invalid/a.m3u8", "/w/film.mkv"]);
    await s.play.pickAndOpenFiles();
    expect((s.dialogs[1] as { defaultPath?: string; startIn?: string }).defaultPath).toBe("/w/film.mkv");
  });

  it.each([
    [null, []],
    [[], []],
    [new Error("no dialog"), ["파일을 열지 못했어요 — 잠시 뒤 다시 시도해 주세요"]],
  ])("a choice of %j opens nothing", async (answer, toasts) => {
    const s = setup();
    s.dialogAnswer.value = answer;
    await s.play.pickAndOpenFiles();
    expect(loads(s.engine)).toEqual([]);
    expect(s.toasts.items.map((toast) => toast.text)).toEqual(toasts);
  });

  it("outside the shell only says so", async () => {
    const s = setup({ inShell: false });
    await s.play.pickAndOpenFiles();
    expect(await s.play.pickFolder()).toBeNull();
    expect(s.dialogs).toEqual([]);
    expect(s.toasts.items.map((toast) => toast.text)).toEqual(["앱에서만 파일을 열 수 있어요", "앱에서만 폴더를 고를 수 있어요"]);
  });

  it("adds a new folder once", async () => {
    const s = setup();
    s.dialogAnswer.value = "/media/shows";
    expect(await s.play.pickFolder()).toBe("/media/shows");
    expect(await s.play.pickFolder()).toBe("/media/shows");
    expect(s.settings.value.folders).toEqual(["/media/shows"]);
    expect(s.dialogs[0]).toMatchObject({ directory: true, title: "폴더 추가" });
  });

  it("runs launch actions", async () => {
    const s = setup();
    await s.play.runLaunchAction({ kind: "view", view: "music" });
    expect(s.nav.view).toBe("music");
    s.dialogAnswer.value = null;
    await s.play.runLaunchAction({ kind: "openDialog" });
    expect(s.dialogs).toHaveLength(1);
  });
});

describe("playing addresses", () => {
  it("refuses a remote address that is not a network stream, before the engine", async () => {
    const s = setup();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const url of ["file:///etc/passwd", "av://lavfi:sine", "edl://x", "/home/a/x.mkv", "lavfi://sine"])
      await s.play.playUrl(url, { kind: "video", remote: true });
    await s.play.playStation(station("x", { streamUrl: "/home/a/radio.mp3" }));
    await s.play.playChannel({ id: "c", streamUrl: "file:///x.ts", name: "C" } as LiveChannel);
    expect(loads(s.engine)).toEqual([]);
    expect(warn).toHaveBeenCalledWith("refusing non-network stream URL", "file:///etc/passwd");
    expect(s.toasts.items.at(-1)?.text).toBe("재생할 수 없는 주소예요");
  });

  it("plays a remote network address, then reloads the history", async () => {
    const s = setup();
    await s.play.playUrl("https://replay.example/film.m3u8", { kind: "video", remote: true, title: "Film" });
    expect(loads(s.engine)).toEqual(["command:loadfile https://replay.example/film.m3u8 replace"]);
    expect(s.nav.playerOpen).toBe(true);
    expect(s.historyLoads).toEqual([1]);
  });

  it("keeps the view for a radio station and opens the player for a channel unless asked to stay", async () => {
    const s = setup();
    s.nav.go("radio");
    await s.play.playStation(station("a", { frequency: "89.1", favicon: "https://i/a.png" }));
    expect(s.nav.playerOpen).toBe(false);
    expect(s.player.kind).toBe("radio");
    expect(s.player.source).toBe("89.1 MHz");
    const channel = { id: "c", streamUrl: "https://tv.example/c.m3u8", name: "C", category: "뉴스", logo: "" } as LiveChannel;
    await s.play.playChannel(channel, true);
    expect(s.nav.playerOpen).toBe(false);
    await s.play.playChannel(channel);
    expect(s.nav.playerOpen).toBe(true);
  });

  it("shows a failure as a toast", async () => {
    const s = setup();
    s.engine.answers.set("command:loadfile", new Error("nope"));
    await s.play.playUrl("https://a.example/x.mp4");
    expect(s.toasts.items.map((toast) => toast.text)).toEqual(["재생하지 못했어요 — 잠시 뒤 다시 시도해 주세요"]);
    expect(s.historyLoads).toEqual([]);
  });

  it("plays a downloaded episode from its file, saving the one playing first", async () => {
    const s = setup();
    const show = { feedUrl: "https://feed.example/rss", title: "Show", artwork: "", speed: 1.5 };
    const ep = (id: string, extra = {}) => ({
      id, feedUrl: show.feedUrl, title: id, description: "", pubDate: 0, duration: 600,
      audioUrl: `https://cdn.example/${id}.mp3`, played: false, position: 0, ...extra,
    });
    await s.play.playEpisode(ep("one", { position: 42 }), show);
    expect(loads(s.engine)).toEqual(["command:loadfile https://cdn.example/one.mp3 replace"]);
    s.player.handleEvent({ type: "file-loaded" } as never);
    await flush();
    s.player.timePos = 100;
    s.player.paused = true;
    await s.play.playEpisode(ep("two", { localPath: "/data/podcasts/two.mp3" }), show);
    expect(loads(s.engine).at(-1)).toBe("command:loadfile /data/podcasts/two.mp3 replace");
    expect(s.events.filter((e) => e.startsWith("mark"))).toEqual([`mark ${show.feedUrl} one {"position":100}`]);
    expect(s.play.nowEpisode).toEqual({ feedUrl: show.feedUrl, id: "two", url: "/data/podcasts/two.mp3" });
    // A local file under a feed whose address is not a stream is still refused.
    await s.play.playEpisode(ep("three", { audioUrl: "file:///x.mp3", localPath: "/data/x.mp3" }), show);
    expect(loads(s.engine).at(-1)).toBe("command:loadfile /data/podcasts/two.mp3 replace");
  });

  it("opens only web links from a directory", async () => {
    const s = setup();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await s.play.openRemoteLink("javascript:alert(1)");
    await s.play.openRemoteLink("file:///etc/passwd");
    await s.play.openRemoteLink(" https://station.example/ ");
    expect(s.events).toEqual(["open https://station.example/"]);
    expect(warn).toHaveBeenCalledTimes(2);
  });
});
