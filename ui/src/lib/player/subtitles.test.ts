import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HistoryEntry, SmiPart, SubCue } from "../api/types";
import { Osd } from "../services/osd.svelte";
import { FileMemory, matchTrack, sanitizeMemory } from "./memory.svelte";
import type { Track } from "./player.svelte";
import { activeCue, linesText, searchCues, Subtitles } from "./subtitles.svelte";
import { fakePlayer, flush } from "./testing";
import { VideoAdjust } from "./videoAdjust.svelte";

function rig() {
  const fake = fakePlayer();
  const osd = new Osd();
  const shown: string[] = [];
  const show = osd.show.bind(osd);
  osd.show = (kind, text, ms) => {
    shown.push(text);
    show(kind, text, ms);
  };
  const cueCalls: unknown[][] = [];
  const cueAnswers: Array<{ resolve: (c: SubCue[]) => void; reject: (e: unknown) => void }> = [];
  const splits = new Map<string, SmiPart[]>();
  const saved: Array<[string, string]> = [];
  let clipboard = "";
  const subs = new Subtitles({
    engine: fake.engine,
    backend: {
      cues: (...args) => {
        cueCalls.push(args);
        return new Promise((resolve, reject) => cueAnswers.push({ resolve, reject }));
      },
      prepare: async (path) => (path.endsWith(".ttml") ? "/cache/subs/x.srt" : path),
      smiSplit: async (path) => splits.get(path) ?? [],
      saveText: async (path, text) => void saved.push([path, text]),
    },
    player: fake.store,
    osd,
    inShell: true,
    pickFile: async () => "/v/a.ttml",
    saveFile: async (o) => `/out/${String(o.defaultPath)}`,
    writeClipboard: async (text) => void (clipboard = text),
  });
  const adjust = new VideoAdjust({ engine: fake.engine, inShell: true, caps: () => fake.store.engineCaps, osd, player: fake.store });
  const memory = new FileMemory({
    engine: fake.engine,
    player: fake.store,
    historyGet: fake.backend.historyGet,
    subtitles: subs,
    videoAdjust: adjust,
    osd,
  });
  return { ...fake, osd, shown, subs, cueCalls, cueAnswers, splits, saved, clip: () => clipboard, adjust, memory };
}

const cue = (start: number, end: number, text = "x"): SubCue => ({ start, end, text });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("line functions", () => {
  const cues = [cue(1, 10, "long"), cue(2, 3, "a"), cue(4, 5, "b"), cue(6, 7, "c")];

  it.each([
    [0.5, -1, false],
    [2.5, 1, true],
    [3.5, 0, true],
    [4.0, 2, true],
    [0.9995, 0, true],
    [11, 3, false],
  ])("at %s the active line is %s (%s)", (time, index, active) => {
    expect(activeCue(cues, time, 0, 1)).toEqual({ index, active });
  });

  it("maps cue times through delay and speed", () => {
    expect(activeCue([cue(10, 12)], 21, 1, 2)).toEqual({ index: 0, active: true });
    expect(activeCue([cue(10, 12)], 20.5, 1, 2)).toEqual({ index: -1, active: false });
  });

  it("searches without case or spaces, and writes lines with times", () => {
    const list = [cue(0, 1, "Hello World"), cue(3700, 3701, "안녕\n하세요")];
    expect(searchCues(list, " helloworld ")).toEqual([0]);
    expect(searchCues(list, "")).toEqual([0, 1]);
    expect(searchCues(list, "녕하")).toEqual([1]);
    expect(linesText(list)).toBe("[0:00:00] Hello World\n[1:01:40] 안녕 하세요");
    expect(linesText(list, false)).toBe("Hello World\n안녕 하세요");
  });
});

describe("line list", () => {
  const srt: Track = { id: 3, type: "sub", external: true, "external-filename": "/v/a.srt", codec: "subrip", selected: true };

  it("reads the selected subtitle's cues once per source and code page", async () => {
    const r = rig();
    r.store.url = "/v/a.mp4";
    r.store.tracks = [srt, { id: 1, type: "sub", codec: "mov_text", "src-id": 2 }, { id: 2, type: "sub", codec: "hdmv_pgs_subtitle" }];
    r.store.sid = 3;
    const first = r.subs.lines.refresh();
    expect(r.subs.lines.status).toBe("loading");
    void r.subs.lines.refresh();
    expect(r.cueCalls).toEqual([["/v/a.srt", null, "auto", 0]]);
    r.cueAnswers[0]?.resolve([cue(1, 2, "one")]);
    await first;
    expect(r.subs.lines.status).toBe("ready");
    r.store.sid = 2;
    await r.subs.lines.refresh();
    expect(r.subs.lines.status).toBe("picture");
    r.store.sid = 1;
    await r.subs.lines.refresh();
    expect(r.subs.lines.status).toBe("unsupported");
    r.store.sid = 3;
    await r.subs.lines.refresh();
    expect(r.subs.lines.status).toBe("ready");
    expect(r.cueCalls).toHaveLength(1);
    await r.subs.codepage.setCodepage("cp949");
    expect(r.engine.log()).toEqual(["set:sub-codepage cp949", "command:sub-reload 3"]);
    expect(r.shown.at(-1)).toBe("자막 인코딩 · 한국어 (CP949 · EUC-KR)");
    void r.subs.lines.refresh();
    expect(r.cueCalls.at(-1)).toEqual(["/v/a.srt", null, "cp949", 0]);
  });

  it("keeps the subtitles shown when a code page reloads the files, whose ids change", async () => {
    const r = rig();
    const file = (id: number, name: string): Track => ({ id, type: "sub", external: true, "external-filename": name });
    r.store.tracks = [{ id: 1, type: "sub", "src-id": 2 }, file(3, "/v/a.srt"), file(4, "/v/b.srt")];
    r.store.sid = 1;
    r.store.secondarySid = 4;
    // The engine shows the last file it reloaded, as track 6.
    r.engine.answers.set("get:track-list", [{ id: 1, type: "sub" }, file(5, "/v/a.srt"), { ...file(6, "/v/b.srt"), selected: true }]);
    await r.subs.codepage.setCodepage("utf-8");
    expect(r.engine.log()).toEqual([
      "set:sub-codepage utf-8",
      "command:sub-reload 3",
      "command:sub-reload 4",
      "set:sid no",
      "set:sid 1",
      "set:secondary-sid 6",
    ]);
    expect([r.store.sid, r.store.secondarySid]).toEqual([1, 6]);
    r.store.sid = 5;
    r.store.secondarySid = false;
    r.store.tracks = [{ id: 1, type: "sub", "src-id": 2 }, file(5, "/v/a.srt"), file(6, "/v/b.srt")];
    r.engine.answers.set("get:track-list", [{ id: 1, type: "sub" }, file(7, "/v/a.srt"), file(8, "/v/b.srt")]);
    r.engine.clear();
    await r.subs.codepage.setCodepage("auto");
    expect(r.engine.log().slice(3)).toEqual(["set:sid no", "set:sid 7"]);
  });

  it("keeps a small list for its track's return but lets a long film's lines go with their track", async () => {
    const r = rig();
    const other: Track = { ...srt, id: 4, "external-filename": "/v/b.srt", selected: false };
    r.store.url = "/v/a.mp4";
    r.store.tracks = [srt, other];
    const read = async (sid: number, cues: SubCue[]) => {
      r.store.sid = sid;
      const loading = r.subs.lines.refresh();
      r.cueAnswers.at(-1)?.resolve(cues);
      await loading;
    };
    await read(3, Array.from({ length: 60_000 }, (_, i) => cue(i, i + 0.5)));
    await read(4, [cue(1, 2, "b")]);
    expect(r.cueCalls).toHaveLength(2);
    // Back to the long list: read again; back to the short one: from the cache.
    await read(3, [cue(1, 2, "a")]);
    expect(r.cueCalls).toHaveLength(3);
    r.store.sid = 4;
    await r.subs.lines.refresh();
    expect([r.cueCalls.length, r.subs.lines.cues.map((c) => c.text)]).toEqual([3, ["b"]]);
  });

  it("never shows the lines of a read that a switch of subtitle overtook", async () => {
    const r = rig();
    const other: Track = { ...srt, id: 4, "external-filename": "/v/b.srt", selected: false };
    r.store.url = "/v/a.mp4";
    r.store.tracks = [srt, other, { id: 2, type: "sub", codec: "hdmv_pgs_subtitle" }];
    // A read still on its way when a picture subtitle is chosen.
    r.store.sid = 3;
    const late = r.subs.lines.refresh();
    r.store.sid = 2;
    await r.subs.lines.refresh();
    r.cueAnswers[0]?.resolve([cue(1, 2, "a")]);
    await late;
    expect([r.subs.lines.status, r.subs.lines.cues]).toEqual(["picture", []]);
    // A read still on its way when the list goes back to lines it has cached.
    r.store.sid = 3;
    const again = r.subs.lines.refresh();
    r.cueAnswers[1]?.resolve([cue(1, 2, "a")]);
    await again;
    r.store.sid = 4;
    const slow = r.subs.lines.refresh();
    r.store.sid = 3;
    await r.subs.lines.refresh();
    r.cueAnswers[2]?.resolve([cue(5, 6, "b")]);
    await slow;
    expect([r.subs.lines.status, r.subs.lines.cues.map((c) => c.text)]).toEqual(["ready", ["a"]]);
  });

  it("reads embedded Matroska tracks by number, shows failures, and retries them", async () => {
    const r = rig();
    r.store.url = "/v/a.MKV";
    r.store.tracks = [{ id: 1, type: "sub", codec: "subrip", "src-id": 3 }];
    r.store.sid = 1;
    const loading = r.subs.lines.refresh();
    r.cueAnswers[0]?.reject("Error:  영상 속 자막을 읽지 못했어요");
    await loading;
    expect(r.subs.lines.status).toBe("error");
    expect(r.subs.lines.error).toBe("영상 속 자막을 읽지 못했어요");
    void r.subs.lines.refresh();
    expect(r.cueCalls).toEqual([["/v/a.MKV", 3, null, 0], ["/v/a.MKV", 3, null, 0]]);
  });

  it("syncs from two taps into a speed and a delay", async () => {
    const r = rig();
    r.subs.lines.cues = [cue(100, 102), cue(105, 106), cue(130, 132)];
    r.store.paused = true;
    r.store.timePos = 100.5;
    r.subs.lines.syncHere(0);
    expect(r.store.subDelay).toBe(0.5);
    expect(r.shown.at(-1)).toBe("싱크를 맞췄어요 · +0.5초");
    r.store.timePos = 131.5;
    r.subs.lines.syncHere(2);
    expect(r.store.subSpeed).toBe(1.03333);
    expect(r.engine.log(["set"]).at(-1)).toBe("set:sub-speed 1.03333");
    expect(r.store.subDelay).toBe(-2.8);
    expect(r.subs.lines.syncA).toBeNull();
    expect(r.shown.at(-1)).toBe("싱크를 맞췄어요 · \u22122.8초 · 속도 ×1.0333");
    // A tap within 10 s of cue time acts alone.
    r.subs.lines.syncHere(0);
    r.store.timePos = 106;
    r.subs.lines.syncHere(1);
    expect(r.subs.lines.syncA).toEqual({ cue: 105, at: 106 });
  });

  it("repeats one line through the A-B loop", () => {
    const r = rig();
    r.store.seekable = true;
    r.subs.lines.cues = [cue(10, 12)];
    r.subs.lines.repeat(0);
    expect(r.store.abLoopA).toBe(9.85);
    expect(r.store.abLoopB).toBe(12.25);
    expect(r.subs.lines.repeating).toBe(0);
    r.subs.lines.repeat(0);
    expect(r.store.abLoopA).toBeNull();
    expect(r.shown.at(-1)).toBe("한 줄 반복 끝");
  });

  it("copies and exports the lines", async () => {
    const r = rig();
    r.store.url = "/v/Show.S01E02.1080p.mkv";
    r.subs.lines.cues = [cue(0, 1, "a"), cue(2, 3, "b")];
    await r.subs.lines.copyAll();
    expect(r.clip()).toBe("[0:00] a\n[0:02] b");
    await r.subs.lines.saveAll();
    expect(r.saved).toEqual([["/out/Show.S01E02.1080p.txt", "[0:00] a\n[0:02] b"]]);
    expect(r.shown.at(-1)).toBe("대사 2줄을 저장했어요");
  });
});

describe("subtitle files", () => {
  it("adds a picked file after preparing it", async () => {
    const r = rig();
    await r.subs.loadSubtitleFile();
    expect(r.engine.log(["command"])).toEqual(["command:sub-add /cache/subs/x.srt select"]);
    expect(r.shown).toEqual(["자막을 불러왔어요"]);
  });

  it("adds dropped files, the first selected", async () => {
    const r = rig();
    r.engine.answers.set("command:sub-add", (c: { args: unknown[] }) => {
      if (c.args[0] === "/v/bad.srt") throw new Error("no");
      return null;
    });
    await r.subs.addDropped(["/v/a.srt", "/v/bad.srt", "/v/b.ass"]);
    expect(r.engine.log(["command"])).toEqual([
      "command:sub-add /v/a.srt select",
      "command:sub-add /v/bad.srt auto",
      "command:sub-add /v/b.ass auto",
    ]);
    expect(r.shown.at(-1)).toBe("자막 2개를 불러왔어요");
    await r.subs.addDropped(["/v/one.ko.srt"]);
    expect(r.shown.at(-1)).toBe("자막을 불러왔어요 · one.ko");
  });

  it("splits a two-class SAMI file into three tracks once per open", async () => {
    const r = rig();
    const smi: Track = { id: 5, type: "sub", external: true, "external-filename": "/v/Movie.smi", selected: true };
    r.splits.set("/v/Movie.smi", [
      { path: "/c/h-both.srt", lang: "ko", title: "한국어 + English · Movie", combined: true },
      { path: "/c/h-ko.srt", lang: "ko", title: "한국어 · Movie", combined: false },
      { path: "/c/h-en.srt", lang: "en", title: "English · Movie", combined: false },
    ]);
    r.engine.answers.set("get:sid", 5);
    await r.subs.splitSami([smi]);
    await r.subs.splitSami([smi]);
    expect(r.engine.log(["command"])).toEqual([
      "command:sub-add /c/h-both.srt select 한국어 + English · Movie ko",
      "command:sub-add /c/h-ko.srt auto 한국어 · Movie ko",
      "command:sub-add /c/h-en.srt auto English · Movie en",
      "command:sub-remove 5",
    ]);
    expect(r.shown).toEqual(["한국어 + English 자막을 함께 보여 줘요 · 자막 패널(S)에서 한 언어만 고를 수 있어요"]);
  });

  it("adds a bounded number of parts and keeps the SAMI track for the languages left in it", async () => {
    const r = rig();
    const smi: Track = { id: 7, type: "sub", external: true, "external-filename": "/v/Many.smi" };
    r.splits.set(
      "/v/Many.smi",
      Array.from({ length: 1500 }, (_, i) => ({
        path: `/c/m-${i}.srt`,
        lang: "",
        title: `C${i} · Many`,
        combined: i === 0,
        rest: true,
      })),
    );
    r.engine.answers.set("get:sid", 1);
    await r.subs.splitSami([smi]);
    const sent = r.engine.log(["command"]);
    expect(sent.filter((line) => line.startsWith("command:sub-add"))).toHaveLength(3);
    expect(sent.some((line) => line.startsWith("command:sub-remove"))).toBe(false);
  });
});

describe("per-file memory", () => {
  const entry = (fm: unknown): HistoryEntry => ({
    id: "x", url: "/v/a.mkv", title: "a", kind: "video", position: 0, duration: 0, updatedAt: 1, extra: { fm },
  });

  it("sanitizes what it reads", () => {
    expect(sanitizeMemory([])).toBeNull();
    expect(sanitizeMemory({ subDelay: 700, speed: 9, cp: "auto", sub: { nth: -3, lang: "k".repeat(20) } })).toEqual({
      sub: { nth: 0 },
    });
    expect(sanitizeMemory({ subDelay: -1.25, video: { zoom: 100, crop: "10x10+0+0" } })).toEqual({
      subDelay: -1.3,
      video: { crop: "10x10+0+0" },
    });
  });

  it("matches tracks by file, language, title and position", () => {
    const tracks: Track[] = [
      { id: 1, type: "sub", lang: "eng", codec: "subrip" },
      { id: 2, type: "sub", lang: "kor", title: "Signs", codec: "ass" },
      { id: 3, type: "sub", lang: "kor", title: "Full", codec: "ass" },
      { id: 4, type: "sub", external: true, "external-filename": "/old/place/x.ko.srt" },
    ];
    expect(matchTrack({ nth: 0, lang: "KOR", title: "full" }, tracks)?.id).toBe(3);
    expect(matchTrack({ nth: 1, lang: "kor" }, tracks)?.id).toBe(2);
    expect(matchTrack({ nth: 9, ext: "/new/x.ko.srt" }, tracks)?.id).toBe(4);
    expect(matchTrack({ nth: 0, codec: "subrip" }, tracks)?.id).toBe(1);
    expect(matchTrack({ nth: 0, lang: "jpn" }, tracks)).toBeNull();
  });

  it("gives a file its settings back after a restart however slowly the engine answers", async () => {
    const r = rig();
    await r.store.init();
    r.memory.install();
    const srt: Track = { id: 3, type: "sub", external: true, "external-filename": "/v/a.ko.srt", codec: "subrip" };
    const tracks: Track[] = [
      { id: 1, type: "video" },
      { id: 1, type: "audio", lang: "jpn", selected: true },
      { id: 2, type: "audio", lang: "kor" },
      { id: 2, type: "sub", lang: "eng", selected: true },
      srt,
    ];
    r.backend.entries.set(
      "/v/a.mkv",
      entry({ subDelay: 1.3, audioDelay: -0.4, speed: 1.5, cp: "utf-8", sub: { nth: 1, ext: "/v/a.ko.srt" }, audio: { nth: 1, lang: "kor" } }),
    );
    for (const key of ["get:track-list", "set:sub-codepage", "command:sub-reload"]) r.engine.answers.set(key, "hold");
    await r.store.open("/v/a.mkv");
    r.engine.prop("idle-active", false);
    r.engine.prop("track-list", tracks);
    r.engine.emit({ type: "file-loaded" });
    await flush(20);
    // The engine still owes every track answer, and has the delays and the speed already.
    expect(r.engine.log(["set"]).filter((l) => /delay|speed/.test(l))).toEqual([
      "set:sub-delay 1.3",
      "set:audio-delay -0.4",
      "set:speed 1.5",
    ]);
    r.engine.release("get", "track-list", tracks);
    await flush(20);
    r.engine.release("set", "sub-codepage");
    await flush(20);
    r.engine.release("command", "sub-reload");
    await vi.runAllTimersAsync();
    await flush(20);
    expect([r.store.subDelay, r.store.audioDelay, r.store.speed, r.store.sid, r.store.aid]).toEqual([1.3, -0.4, 1.5, 3, 2]);
    expect(r.subs.codepage.codepage).toBe("utf-8");
    expect(r.shown).toContain("이 파일의 지난 설정을 적용했어요");
    expect(r.store.extraProvider?.()).toMatchObject({ fm: { subDelay: 1.3, audioDelay: -0.4, speed: 1.5, cp: "utf-8" } });
  });

  it("gives a reopened video its delay back with a message, and resets a leftover delay silently", async () => {
    const r = rig();
    await r.store.init();
    const stop = r.memory.install();
    r.backend.entries.set("/v/a.mkv", entry({ subDelay: 1.3 }));
    const play = async (url: string) => {
      await r.store.open(url);
      r.engine.prop("idle-active", false);
      r.engine.emit({ type: "file-loaded" });
      await vi.runAllTimersAsync();
      await flush(20);
    };
    await play("/v/a.mkv");
    expect(r.store.subDelay).toBe(1.3);
    expect(r.shown).toContain("이 파일의 지난 설정을 적용했어요");
    expect(r.store.extraProvider?.()).toEqual({ fm: { subDelay: 1.3 } });
    r.shown.length = 0;
    await play("/v/b.mkv");
    expect(r.store.subDelay).toBe(0);
    expect(r.shown).toEqual([]);
    expect(r.backend.upserts.at(-1)).toMatchObject({ url: "/v/a.mkv", extra: { fm: { subDelay: 1.3 } } });
    expect(r.store.extraProvider?.()).toEqual({ fm: null });
    stop();
  });
});
