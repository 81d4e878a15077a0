import { afterEach, describe, expect, it, vi } from "vitest";
import type { LiveChannel, MediaSessionMeta, PodcastDownload, PodcastEpisode, PodcastShow, UpdateInfo, UpdateProgress, YtdlpProgress } from "../../api/types";
import { fakePlayer, flush } from "../../player/testing";
import { Osd } from "../../services/osd.svelte";
import { Toasts } from "../../services/toasts.svelte";
import { EpisodeDownloads, startPodcastTracker } from "./episodeDownloads.svelte";
import {
  channelStep,
  hasStep,
  sessionMeta,
  sessionPusher,
  sessionSender,
  mediaAction,
  startMediaSession,
  stepsOf,
  type ActionDeps,
} from "./mediaSession.svelte";
import { noAudioNotice } from "./noAudioDevice.svelte";
import { createOnlineVideo } from "./onlineVideo";
import {
  AUTO_DOWNLOAD_CHOICES,
  CLEANUP_CHOICES,
  deleteNote,
  downloadFraction,
  isNewEpisode,
  neighbourEpisode,
  nextChoice,
  nextSpeed,
  ringDash,
} from "./podcastRules";
import { CONTROLS_HEIGHT, marginRunner, reservedHeight, subMargin, subMarginX, subPos } from "./subMargin.svelte";
import { CHECKED_AT_KEY, progressText, siteRoot, Updater, type UpdaterDeps } from "./updater.svelte";

afterEach(() => {
  vi.useRealTimers();
});

const texts = (toasts: Toasts) => toasts.items.map((item) => item.text);

describe("updater", () => {
  const DAY = 86_400_000;
  const info = (extra: Partial<UpdateInfo> = {}): UpdateInfo => ({
    current: "8.5.0",
    latest: "8.6.0",
    newer: true,
    url: "http://127.0.0.1:9/programs/quen-player",
    installer: "http://127.0.0.1:9/quen_8.6.0_amd64.deb",
    ...extra,
  });

  function setup(answer: () => Promise<UpdateInfo>, stored: string | null, now = 10 * DAY) {
    const store = new Map<string, string>();
    if (stored !== null) store.set(CHECKED_AT_KEY, stored);
    const toasts = new Toasts();
    const opened: string[] = [];
    const progress = new Set<(e: UpdateProgress) => void>();
    const calls: string[] = [];
    const deps: UpdaterDeps = {
      inShell: true,
      version: async () => "8.5.0",
      check: () => {
        calls.push("check");
        return answer();
      },
      download: async () => {
        calls.push("download");
        for (const h of progress) h({ stage: "download", received: 50, total: 200, version: "8.6.0", message: "" });
        return "/tmp/quen.deb";
      },
      install: async () => void calls.push("install"),
      onProgress: async (h) => {
        progress.add(h);
        return () => progress.delete(h);
      },
      storage: () => ({ getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) }),
      now: () => now,
      toasts,
      openUrl: async (url) => void opened.push(url),
    };
    return { updater: new Updater(deps), store, toasts, opened, calls, progress };
  }

  it.each([
    ["never checked", null, true],
    ["checked 25 h ago", String(10 * DAY - 25 * 3_600_000), true],
    ["checked 23 h ago", String(10 * DAY - 23 * 3_600_000), false],
    ["an unreadable value", "yesterday", true],
  ])("%s: checks %s 8 s after start", async (_name, stored, checks) => {
    vi.useFakeTimers();
    const { updater, calls } = setup(async () => info(), stored);
    updater.schedule();
    await vi.advanceTimersByTimeAsync(7_999);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual(checks ? ["check"] : []);
  });

  it("offers the update with a package, stores the time, and installs through the offer", async () => {
    vi.useFakeTimers();
    const { updater, store, toasts, calls, progress } = setup(async () => info(), null);
    updater.schedule();
    await vi.advanceTimersByTimeAsync(8_000);
    expect(store.get(CHECKED_AT_KEY)).toBe(String(10 * DAY));
    expect(updater.installable).toBe(true);
    expect(toasts.items.at(-1)?.text).toBe("새 버전 8.6.0이 나왔어요");
    expect(toasts.items.at(-1)?.action?.label).toBe("업데이트 설치");
    toasts.items.at(-1)!.action!.run();
    await vi.advanceTimersByTimeAsync(0);
    expect(updater.phase).toBe("ready");
    expect([updater.received, updater.total]).toEqual([50, 200]);
    expect(progress.size).toBe(0);
    expect(toasts.items.at(-1)?.text).toBe("새 버전 8.6.0 준비가 끝났어요");
    // A finished download is not made twice.
    expect(await updater.download()).toBe(true);
    expect(calls.filter((c) => c === "download")).toHaveLength(1);
    toasts.items.at(-1)!.action!.run();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(["check", "download", "install"]);
    expect(updater.phase).toBe("installing");
  });

  it("without a package offers the download page of the page the backend asked", async () => {
    vi.useFakeTimers();
    const { updater, toasts, opened } = setup(async () => info({ installer: null }), null);
    updater.schedule();
    await vi.advanceTimersByTimeAsync(8_000);
    expect(updater.installable).toBe(false);
    expect(toasts.items.at(-1)?.action?.label).toBe("내려받기");
    toasts.items.at(-1)!.action!.run();
    await updater.openSite();
    expect(opened).toEqual(["http://127.0.0.1:9/programs/quen-player", "http://127.0.0.1:9/"]);
  });

  it("a failed check keeps the stored time, so the next start checks again", async () => {
    vi.useFakeTimers();
    const before = String(8 * DAY);
    const { updater, store } = setup(async () => Promise.reject("업데이트 정보를 가져오지 못했어요"), before);
    updater.schedule();
    await vi.advanceTimersByTimeAsync(8_000);
    expect(updater.error).toBe("업데이트 정보를 가져오지 못했어요");
    expect(updater.checking).toBe(false);
    expect(store.get(CHECKED_AT_KEY)).toBe(before);
  });

  it("a check while one runs answers the last info; a stopped schedule never checks", async () => {
    vi.useFakeTimers();
    let release: (v: UpdateInfo) => void = () => {};
    const { updater, calls } = setup(() => new Promise((r) => (release = r)), null);
    const first = updater.check();
    expect(await updater.check()).toBeNull();
    release(info());
    expect(await first).toEqual(info());
    calls.length = 0;
    const stop = setup(async () => info(), null);
    stop.updater.schedule()();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(stop.calls).toEqual([]);
  });

  it("a failed download can start again; a failed install shows the download page", async () => {
    const { updater, toasts } = setup(async () => info(), null);
    let fail = true;
    (updater as unknown as { d: UpdaterDeps }).d.download = async () => {
      if (fail) throw "내려받지 못했어요. 인터넷 연결을 확인해 주세요";
      return "/tmp/x.deb";
    };
    (updater as unknown as { d: UpdaterDeps }).d.install = async () => Promise.reject("설치 프로그램을 실행하지 못했어요");
    await updater.downloadAndOffer();
    expect(updater.phase).toBe("error");
    expect(texts(toasts).at(-1)).toBe("업데이트를 내려받지 못했어요");
    fail = false;
    expect(await updater.download()).toBe(true);
    await updater.install();
    expect(updater.phase).toBe("error");
    expect(texts(toasts).at(-1)).toBe("설치를 시작하지 못했어요 — 설치 프로그램을 실행하지 못했어요");
    expect(toasts.items.at(-1)?.action?.label).toBe("다운로드 페이지");
  });

  it("writes the progress as a percent or in MB, and finds the site root", () => {
    expect(progressText(999, 1000)).toBe("99%");
    expect(progressText(3 * 1_048_576 + 100_000, 0)).toBe("3.1MB");
    expect(siteRoot("https://tarnwick.net/programs/quen-player")).toBe("https://tarnwick.net/");
  });
});

describe("online-video tools", () => {
  function setup(installed: boolean, ensure: () => Promise<unknown> = async () => ({ installed: true, version: "2025.01.01" })) {
    const toasts = new Toasts();
    const handlers = new Set<(e: YtdlpProgress) => void>();
    const shown: string[] = [];
    const original = toasts.show.bind(toasts);
    toasts.show = (text, action, ms, key) => {
      shown.push(`${text}${key ? ` [${key}]` : ""}`);
      return original(text, action, ms, key);
    };
    const calls: string[] = [];
    const tools = createOnlineVideo({
      inShell: true,
      status: async () => {
        calls.push("status");
        return { installed, version: null, path: null, checkedAt: null, busy: false };
      },
      ensure: async () => {
        calls.push("ensure");
        const emit = (e: YtdlpProgress) => handlers.forEach((h) => h(e));
        emit({ stage: "download", progress: 0, message: null });
        emit({ stage: "download", progress: 0.456, message: null });
        emit({ stage: "download", progress: 0.5, message: "deno" });
        return (await ensure()) as never;
      },
      onProgress: async (h) => {
        handlers.add(h);
        return () => handlers.delete(h);
      },
      toasts,
      isOnline: (url) => url.startsWith("https://video.example/"),
    });
    return { tools, shown, calls, handlers, toasts };
  }

  it("prepares missing tools with the two steps, then never asks again", async () => {
    const { tools, shown, calls, handlers, toasts } = setup(false);
    await tools.ensureOnlineVideo("https://video.example/watch?v=1");
    expect(shown).toEqual([
      "온라인 영상 준비 중… [ytdlp]",
      "온라인 영상 준비 중 (1/2)… 46% [ytdlp]",
      "온라인 영상 준비 중 (2/2)… 50% [ytdlp]",
      "온라인 영상을 재생할 수 있어요 [ytdlp]",
    ]);
    expect(toasts.items).toHaveLength(1);
    expect(handlers.size).toBe(0);
    await tools.ensureOnlineVideo("https://video.example/watch?v=2");
    expect(calls).toEqual(["status", "ensure"]);
  });

  it("skips other addresses and installed tools; a failure lets the opening go on", async () => {
    const skip = setup(true);
    await skip.tools.ensureOnlineVideo("/media/film.mkv");
    expect(skip.calls).toEqual([]);
    await skip.tools.ensureOnlineVideo("https://video.example/a");
    expect(skip.calls).toEqual(["status"]);
    expect(skip.shown).toEqual([]);
    const failing = setup(false, async () => Promise.reject("내려받지 못했어요"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(failing.tools.ensureOnlineVideo("https://video.example/a")).resolves.toBeUndefined();
    expect(failing.shown.at(-1)).toBe("온라인 영상 지원을 준비하지 못했어요 — 인터넷 연결을 확인해 주세요 [ytdlp]");
    expect(warn).toHaveBeenCalledWith("yt-dlp", "내려받지 못했어요");
    warn.mockRestore();
  });

  it("turning on answers the installed flag with the version", async () => {
    const { tools, shown } = setup(false);
    expect(await tools.enableOnlineVideo()).toBe(true);
    expect(shown.at(-1)).toBe("온라인 영상 지원을 켰어요 (yt-dlp 2025.01.01) [ytdlp]");
    expect(tools.isReady()).toBe(true);
  });
});

const episode = (id: string, extra: Partial<PodcastEpisode> = {}): PodcastEpisode => ({
  id,
  feedUrl: "https://feed.example/a.xml",
  title: `Ep ${id}`,
  description: "",
  pubDate: 0,
  duration: 600,
  audioUrl: `https://cdn.example/${id}.mp3`,
  played: false,
  position: 0,
  ...extra,
});

describe("episode downloads", () => {
  function setup(player = { url: null as string | null, idle: true }) {
    const patches: string[] = [];
    let loads = 0;
    const toasts = new Toasts();
    let removeAnswer: () => Promise<unknown> = async () => null;
    const downloads = new EpisodeDownloads({
      hub: {
        patchEpisode: (feed, id, patch) => void patches.push(`${id} ${JSON.stringify(patch)}`),
        podcasts: { load: async () => void loads++ } as never,
      },
      toasts,
      player,
      download: async () => null,
      cancel: async () => null,
      remove: () => removeAnswer(),
    });
    return { downloads, patches, toasts, loads: () => loads, setRemove: (f: () => Promise<unknown>) => (removeAnswer = f) };
  }
  const event = (state: PodcastDownload["state"], extra: Partial<PodcastDownload> = {}): PodcastDownload => ({
    feedUrl: "https://feed.example/a.xml",
    episodeId: "1",
    state,
    received: 0,
    total: 0,
    ...extra,
  });

  it("applies each state; two 'done' within 400 ms reload the shows once", async () => {
    vi.useFakeTimers();
    const { downloads, patches, toasts, loads } = setup();
    downloads.apply(event("progress", { received: 10, total: 40 }));
    expect(downloads.progress(episode("1"))).toEqual({ received: 10, total: 40 });
    downloads.apply(event("done", { localPath: "/data/podcasts/1.mp3" }));
    await vi.advanceTimersByTimeAsync(300);
    downloads.apply(event("done", { episodeId: "2", localPath: "/data/podcasts/2.mp3" }));
    await vi.advanceTimersByTimeAsync(399);
    expect(loads()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(loads()).toBe(1);
    expect(downloads.progress(episode("1"))).toBeUndefined();
    expect(patches).toEqual(['1 {"localPath":"/data/podcasts/1.mp3"}', '2 {"localPath":"/data/podcasts/2.mp3"}']);
    downloads.apply(event("error", { error: "디스크가 꽉 찼어요" }));
    downloads.apply(event("error"));
    expect(texts(toasts)).toEqual(["에피소드를 저장하지 못했어요 · 디스크가 꽉 찼어요", "에피소드를 저장하지 못했어요"]);
  });

  it("keeps the file of the episode that plays, and puts a file back when deleting fails", async () => {
    const playing = setup({ url: "/data/podcasts/1.mp3", idle: false });
    await playing.downloads.remove(episode("1", { localPath: "/data/podcasts/1.mp3" }));
    expect(texts(playing.toasts)).toEqual(["재생 중인 에피소드는 지울 수 없어요"]);
    expect(playing.patches).toEqual([]);
    const other = setup();
    other.setRemove(async () => Promise.reject("지울 수 없는 파일이에요"));
    await other.downloads.remove(episode("1", { localPath: "/data/podcasts/1.mp3" }));
    expect(other.patches).toEqual(["1 {}", '1 {"localPath":"/data/podcasts/1.mp3"}']);
    expect(texts(other.toasts)).toEqual(["지울 수 없는 파일이에요"]);
  });

  it("the tracker catches up on running downloads and reloads held episode lists on updates", async () => {
    const applied: string[] = [];
    const loaded: string[] = [];
    const listeners: Record<string, (p: unknown) => void> = {};
    const set: unknown[] = [];
    const stop = await startPodcastTracker({
      downloads: { apply: (e) => void applied.push(`${e.episodeId} ${e.state}`), dispose: () => {} },
      hub: {
        podcasts: { set: (shows: unknown) => void set.push(shows) } as never,
        episodesStatus: { a: "ready", b: "error" },
        loadEpisodes: async (feed, force) => void loaded.push(`${feed} ${force}`),
      },
      onDownload: async (h) => {
        listeners.download = h as (p: unknown) => void;
        return () => delete listeners.download;
      },
      onUpdated: async (h) => {
        listeners.updated = h;
        return () => delete listeners.updated;
      },
      running: async () => [event("progress", { episodeId: "9", received: 5, total: 9 })],
    });
    expect(applied).toEqual(["9 progress"]);
    listeners.updated!({ not: "a list" });
    listeners.updated!([{ feedUrl: "a" }, { feedUrl: "b" }]);
    expect(set).toHaveLength(1);
    expect(loaded).toEqual(["a true"]);
    stop();
    expect(Object.keys(listeners)).toEqual([]);
  });
});

describe("podcast rules", () => {
  it("steps speeds and choices, wrapping", () => {
    expect([1, 1.2, 1.29, 1.5, 2, 3].map(nextSpeed)).toEqual([1.2, 1.3, 1.3, 2, 1, 1]);
    expect(nextChoice(AUTO_DOWNLOAD_CHOICES, 5)).toBe(0);
    expect(nextChoice(CLEANUP_CHOICES, 1)).toBe(7);
    expect(nextChoice(CLEANUP_CHOICES, 4)).toBe(0);
  });

  it("tells new episodes, fractions, ring dashes, neighbours and the delete note", () => {
    const show = { newCount: 2 };
    expect(isNewEpisode(episode("a"), 1, show)).toBe(true);
    expect(isNewEpisode(episode("a"), 2, show)).toBe(false);
    expect(isNewEpisode(episode("a", { position: 3 }), 0, show)).toBe(false);
    expect(downloadFraction({ received: 50, total: 0 })).toBeNull();
    expect(downloadFraction({ received: 150, total: 100 })).toBe(1);
    expect(ringDash(10, 0.25)).toBe("15.71 47.12");
    const list = [episode("new"), episode("mid"), episode("old")];
    expect(neighbourEpisode(list, "mid", "next")?.id).toBe("old");
    expect(neighbourEpisode(list, "mid", "previous")?.id).toBe("new");
    expect(neighbourEpisode(list, "old", "next")).toBeNull();
    expect(deleteNote(0)).toBe("");
    expect(deleteNote(3)).toBe("저장한 에피소드 3개도 함께 지워져요");
  });
});

const channel = (id: string, number: number, status: "ok" | "down" = "ok"): LiveChannel => ({
  id,
  number,
  name: `C${id}`,
  category: "",
  streamUrl: `https://tv.example/${id}.m3u8`,
  logo: "",
  now: "",
  status,
});

describe("media overlay", () => {
  it("sends the text once per change, never for a position change", () => {
    const { store: player } = fakePlayer();
    const sent: MediaSessionMeta[] = [];
    const push = sessionSender({ send: async (m) => void sent.push(m), artFile: async () => null });
    const meta = () => sessionMeta(player, "posix");
    push(meta());
    player.url = "/media/a.mkv";
    player.title = "A";
    player.source = "폴더";
    player.artwork = "C:\\covers\\a.jpg";
    player.kind = "video";
    push(meta());
    player.timePos = 12;
    player.duration = 100;
    player.paused = false;
    push(meta());
    expect(sent).toEqual([{ title: "", artist: "" }, { title: "A", artist: "폴더", kind: "video" }]);
    player.kind = "radio";
    player.icyTitle = "  Song - Singer ";
    player.artwork = "https://logo.example/s.png";
    push(meta());
    expect(sent[2]).toEqual({ title: "Song - Singer", artist: "A", artwork: "https://logo.example/s.png", kind: "radio" });
  });

  it("sends a library cover as its file and drops an answer overtaken by newer text", async () => {
    const sent: MediaSessionMeta[] = [];
    const asks: Array<(file: string | null) => void> = [];
    const push = sessionSender({
      send: async (m) => void sent.push(m),
      artFile: (key) => new Promise((r) => asks.push((file) => r(file ? `${file}/${key}.jpg` : null))),
    });
    const song = (title: string, key: string): MediaSessionMeta => ({ title, artist: "", artwork: `voduzer://art/${key}/640`, kind: "audio" });
    push(song("Song A", "0123456789abcdef"));
    push(song("Song B", "fedcba9876543210"));
    asks[1]!("/data/music/art");
    await flush();
    asks[0]!("/data/music/art");
    await flush();
    expect(sent).toEqual([{ title: "Song B", artist: "", kind: "audio", artwork: "/data/music/art/fedcba9876543210.jpg" }]);
    push(song("Song C", "00000000000000aa"));
    asks[2]!(null);
    await flush();
    expect(sent[1]).toEqual({ title: "Song C", artist: "", kind: "audio" });
  });

  it("keeps only web, data, file and absolute artwork in the posix flavour", () => {
    const base = { url: "x", title: "t", source: "s", icyTitle: "", kind: "video" as const };
    const art = (artwork: string) => sessionMeta({ ...base, artwork }, "posix").artwork;
    expect(["https://a/b.png", "file:///c.png", "/home/u/c.png", "C:\\c.png", "data:image/png;base64,x", "c.png"].map(art)).toEqual([
      "https://a/b.png",
      "file:///c.png",
      "/home/u/c.png",
      undefined,
      "data:image/png;base64,x",
      undefined,
    ]);
    expect(sessionMeta({ ...base, artwork: "C:\\c.png" }, "win").artwork).toBe("C:\\c.png");
  });

  function actions(kind: ActionDeps["player"]["kind"], url: string | null) {
    const log: string[] = [];
    const show: PodcastShow = { feedUrl: "f", title: "Show" } as PodcastShow;
    const d: ActionDeps = {
      player: { url, kind },
      stop: () => void log.push("stop"),
      stepStation: async (s) => void log.push(`station ${s}`),
      nowEpisode: { feedUrl: "f", id: "mid", url: url ?? "" },
      episodes: () => ({ f: [episode("new"), episode("mid"), episode("old")] }),
      shows: () => [show],
      playEpisode: async (e) => void log.push(`episode ${e.id}`),
      channels: () => [channel("1", 1), channel("2", 2, "down"), channel("3", 3)],
      playChannel: async (c, stay) => void log.push(`channel ${c.id}${stay ? " inline" : ""}`),
      liveInline: () => true,
      nextFile: async () => void log.push("next file"),
      prevFile: async () => void log.push("previous file"),
    };
    return { d, log };
  }

  it.each([
    ["video", "/a.mkv", "next", "next file"],
    ["video", "/a.mkv", "previous", "previous file"],
    ["video", null, "next", ""],
    ["video", null, "stop", "stop"],
    ["radio", "https://r/1", "next", "station 1"],
    ["radio", "https://r/1", "previous", "station -1"],
    ["podcast", "https://cdn.example/mid.mp3", "next", "episode old"],
    ["podcast", "https://cdn.example/mid.mp3", "previous", "episode new"],
    ["live", "https://tv.example/3.m3u8", "next", "channel 1 inline"],
    ["live", "https://tv.example/1.m3u8", "previous", "channel 3 inline"],
    ["live", "https://tv.example/1.m3u8", "next", "channel 3 inline"],
    ["live", "https://tv.example/elsewhere.m3u8", "next", "channel 1 inline"],
    ["live", "https://tv.example/elsewhere.m3u8", "previous", "channel 3 inline"],
  ] as const)("%s at %s: %s gives %s", async (kind, url, action, want) => {
    const { d, log } = actions(kind, url);
    await mediaAction(d, action);
    expect(log.join()).toBe(want);
  });

  // What the desktop's next and previous buttons show: whether mediaAction would play anything.
  it.each([
    ["video", "/a.mkv", { canNext: false, canPrevious: true }],
    ["video", null, { canNext: false, canPrevious: false }],
    ["radio", "https://r/1", { canNext: true, canPrevious: false }],
    ["podcast", "https://cdn.example/mid.mp3", { canNext: true, canPrevious: true }],
    ["live", "https://tv.example/1.m3u8", { canNext: true, canPrevious: true }],
  ] as const)("%s at %s can step %o", async (kind, url, want) => {
    const { d } = actions(kind, url);
    d.hasFile = async (step) => step < 0; // the last file of its folder
    d.hasStation = (step) => step > 0;
    expect(await stepsOf(d)).toEqual(want);
  });

  it("the oldest episode has no next; a lone working channel has no neighbour", async () => {
    const { d } = actions("podcast", "x");
    d.nowEpisode.id = "old";
    expect(await hasStep(d, 1)).toBe(false);
    expect(await hasStep(d, -1)).toBe(true);
    const live = actions("live", "https://tv.example/1.m3u8").d;
    live.channels = () => [channel("1", 1), channel("2", 2, "down")];
    expect(await stepsOf(live)).toEqual({ canNext: false, canPrevious: false });
  });

  it("sends what next and previous find with the text, dropping an answer overtaken by newer text", async () => {
    const sent: MediaSessionMeta[] = [];
    const answers: Array<(steps: { canNext: boolean; canPrevious: boolean }) => void> = [];
    let playing = true;
    const push = sessionPusher(
      {
        send: async (m) => void sent.push(m),
        artFile: async () => null,
        steps: () => new Promise((r) => answers.push(r)),
      },
      () => playing,
    );
    const file = (title: string): MediaSessionMeta => ({ title, artist: "", kind: "video" });
    push(file("One"));
    push(file("Two"));
    answers[1]!({ canNext: false, canPrevious: false }); // a lone file
    answers[0]!({ canNext: true, canPrevious: true });
    await flush();
    expect(sent).toEqual([{ title: "Two", artist: "", kind: "video", canNext: false, canPrevious: false }]);
    playing = false;
    push({ title: "", artist: "" });
    await flush();
    expect(sent[1]).toEqual({ title: "", artist: "" });
    expect(answers).toHaveLength(2);
  });

  it("at the oldest episode 'next' does nothing; with no working channel nothing plays", async () => {
    const { d, log } = actions("podcast", "x");
    d.nowEpisode.id = "old";
    await mediaAction(d, "next");
    expect(log).toEqual([]);
    expect(channelStep([channel("9", 9, "down")], null, 1)).toBeNull();
  });

  it("a volume from the desktop goes the page's own way; anything but a number is dropped", async () => {
    const { d } = actions("video", "/a.mkv");
    let volume: (percent: number) => void = () => {};
    const set: number[] = [];
    const stop = await startMediaSession({
      inShell: true,
      session: {
        player: { url: null, title: "", source: "", artwork: undefined, icyTitle: "", kind: "video" },
        flavour: () => "posix",
        send: async () => null,
        artFile: async () => null,
      },
      actions: d,
      onAction: async () => () => {},
      onVolume: async (handler) => {
        volume = handler;
        return () => (volume = () => {});
      },
      setVolume: (percent) => void set.push(percent),
    });
    volume(40);
    volume(Number.NaN);
    volume("40" as unknown as number);
    stop();
    volume(70);
    expect(set).toEqual([40]);
  });
});

describe("no audio device", () => {
  it("tells once per address", () => {
    const osd = new Osd();
    const toasts = new Toasts();
    const notice = noAudioNotice({ osd, toasts });
    notice("/a.mkv", false);
    expect(toasts.items).toEqual([]);
    notice("/a.mkv", true);
    notice("/a.mkv", true);
    notice(null, true);
    expect(osd.text).toBe("소리 장치 없음 · 소리 없이 재생 중");
    expect(toasts.items.map((i) => [i.key, i.text])).toEqual([
      ["no-audio", "소리 장치를 찾지 못해 소리 없이 재생해요 — 스피커·이어폰 연결을 확인해 주세요"],
    ]);
    notice("/b.mkv", true);
    expect(toasts.items).toHaveLength(1);
  });
});

describe("subtitle margin", () => {
  it.each([
    ["controls hidden", 0, { h: 1080, mt: 0, mb: 0 }, 1, 36],
    ["no dimensions", 132, null, 1, 36],
    ["no height", 132, { h: 0 }, 1, 36],
    ["video filling a 800 px window", 132, { h: 800, mt: 0, mb: 0 }, 1, 36 + Math.round((132 / 800) * 720)],
    ["scale 2 with a bottom bar", 132, { h: 1600, mt: 100, mb: 100 }, 2, 36 + Math.round((82 / 700) * 720)],
    ["bar taller than the controls", 132, { h: 800, mt: 200, mb: 200 }, 1, 36],
    ["a thin strip of video", 132, { h: 300, mt: 0, mb: 0 }, 1, 353],
    ["capped", 132, { h: 200, mt: 0, mb: 0 }, 1, 400],
    ["no video shown", 132, { h: 200, mt: 100, mb: 100 }, 1, 36],
  ])("%s", (_name, reserved, dims, ratio, want) => {
    expect(subMargin(reserved, dims, ratio)).toBe(want);
  });

  it.each([
    ["no panel", 0, { h: 720, mt: 0, mb: 0, mr: 0 }, 25],
    ["a 392 px reach over a 1000 px picture", 392, { h: 1000, mt: 0, mb: 0, mr: 0 }, 282],
    ["the engine's largest, over a 720 px picture", 392, { h: 720, mt: 0, mb: 0, mr: 0 }, 300],
    ["less a side bar, at scale 2", 392, { h: 1440, mt: 0, mb: 0, mr: 200 }, 292],
    ["a side bar wider than the panel", 392, { h: 720, mt: 0, mb: 0, mr: 500 }, 25],
    ["no dimensions", 392, null, 25],
  ] as const)("side margin with %s", (_name, side, dims, want) => {
    expect(subMarginX(side, dims, dims?.h === 1440 ? 2 : 1)).toBe(want);
  });

  it("reserves the controls' height only while they show in the open player", () => {
    expect(reservedHeight({ controls: true, open: true, mini: false })).toBe(CONTROLS_HEIGHT);
    expect(reservedHeight({ controls: false, open: true, mini: false })).toBe(0);
    expect(reservedHeight({ controls: true, open: true, mini: true })).toBe(0);
    expect(reservedHeight({ controls: true, open: false, mini: false })).toBe(0);
  });

  it("sends only changes and only the newest run's answer", async () => {
    const sets: number[] = [];
    const answers: Array<(v: unknown) => void> = [];
    const run = marginRunner({
      dimensions: () => new Promise((r) => answers.push(r)),
      set: async (m) => void sets.push(m),
      ratio: () => 1,
    });
    await run(0);
    expect(sets).toEqual([36]);
    const older = run(132);
    const newer = run(132);
    answers[1]!({ h: 800, mt: 0, mb: 0 });
    await newer;
    answers[0]!({ h: 200, mt: 0, mb: 0 });
    await older;
    expect(sets).toEqual([36, 155]);
    const failing = marginRunner({ dimensions: async () => Promise.reject("no"), set: async (m) => void sets.push(m), ratio: () => 1 });
    await failing(132);
    await run(0);
    await run(0);
    expect(sets).toEqual([36, 155, 36, 36]);
  });

  it("lifts styled lines by the engine's position too, and plain lines by the margin alone", async () => {
    expect(subPos(36, true)).toBe(100);
    expect(subPos(155, true)).toBe(83);
    expect(subPos(155, false)).toBe(100);
    const margins: number[] = [];
    const positions: number[] = [];
    const run = marginRunner({
      dimensions: async () => ({ h: 800, mt: 0, mb: 0 }),
      set: async (m) => void margins.push(m),
      setPos: async (p) => void positions.push(p),
      ratio: () => 1,
    });
    await run(132, 0, false);
    expect(positions).toEqual([]);
    await run(132, 0, true);
    await run(0, 0, true);
    await run(132, 0, false);
    expect(margins).toEqual([155, 36, 155]);
    expect(positions).toEqual([83, 100]);
  });

  it("measures again until the engine has a picture, and stops for a newer run", async () => {
    vi.useFakeTimers();
    const sets: number[] = [];
    const answers: Array<() => unknown> = [
      () => ({ w: 0, h: 0 }),
      () => Promise.reject("no video yet"),
      () => ({ h: 800, mt: 0, mb: 0 }),
    ];
    let asked = 0;
    const run = marginRunner({
      dimensions: async () => answers[Math.min(asked++, answers.length - 1)]!(),
      set: async (m) => void sets.push(m),
      ratio: () => 1,
    });
    await run(132);
    expect(sets).toEqual([36]);
    await vi.advanceTimersByTimeAsync(100);
    expect(sets).toEqual([36]);
    await vi.advanceTimersByTimeAsync(200);
    expect(sets).toEqual([36, 155]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(asked).toBe(3);

    asked = 0;
    const later = marginRunner({ dimensions: async () => (asked++, null), set: async () => {}, ratio: () => 1 });
    await later(132);
    await later(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(asked).toBe(1);
  });
});
