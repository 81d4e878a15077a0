import { describe, expect, it } from "vitest";
import type { TranscribeProgress, TranscribeStatus } from "../api/types";
import { AI_SUBS_KEY, AiSubs, canTranscribe, mediaBaseName, percentOf, resultBelongsTo, type AiSubsDeps } from "./aiSubs.svelte";

const STATUS: TranscribeStatus = {
  whisperReady: true,
  whisperSizeMB: 9,
  models: [
    { id: "base", label: "빠르게", sizeMB: 142, downloaded: true },
    { id: "small", label: "정확하게", sizeMB: 466, downloaded: false },
  ],
  busy: null,
};

function rig(patch: Partial<AiSubsDeps> = {}, stored: Record<string, string> = {}) {
  const said: string[] = [];
  const added: string[] = [];
  const storage = new Map(Object.entries(stored));
  let handler: ((e: TranscribeProgress) => void) | null = null;
  let release: ((id: number) => void) | null = null;
  let playing: string | null = "/v/A.mkv";
  let status: TranscribeStatus = STATUS;
  const deps: AiSubsDeps = {
    inShell: true,
    status: async () => status,
    start: () => new Promise<number>((resolve) => (release = resolve)),
    cancel: async () => null,
    listen: async (h) => {
      handler = h;
      return () => {};
    },
    playing: () => playing,
    addSub: async (path) => void added.push(path),
    say: (text) => said.push(text),
    storage: () => ({ getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) }),
    ...patch,
  };
  const store = new AiSubs(deps);
  return {
    store, said, added, storage,
    emit: (e: Partial<TranscribeProgress>) =>
      handler?.({ jobId: 1, stage: "extract", progress: 0, message: "", path: null, cancelled: false, ...e }),
    release: (id: number) => release?.(id),
    play: (url: string | null) => (playing = url),
    setStatus: (s: TranscribeStatus) => (status = s),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("AiSubs", () => {
  it("replays events that came before the job id, in order, and drops another job's", async () => {
    const r = rig();
    const started = r.store.start("/v/A.mkv");
    await flush();
    r.emit({ jobId: 7, stage: "extract", progress: 0.5, message: "소리 추출 중" });
    r.emit({ jobId: 9, stage: "error", message: "other" });
    r.emit({ jobId: 7, stage: "transcribe", progress: 0.25, message: "자막 만드는 중" });
    expect(r.store.job).toMatchObject({ id: null, stage: "download", message: "준비 중" });
    r.release(7);
    await started;
    expect(r.store.job).toMatchObject({ id: 7, stage: "transcribe", progress: 0.25, message: "자막 만드는 중" });
    expect(r.store.error).toBeNull();
  });

  it("loads the result into the file it was made for", async () => {
    const r = rig();
    const started = r.store.start("/v/A.mkv");
    await flush();
    r.release(1);
    await started;
    r.emit({ jobId: 1, stage: "done", path: "/v/A.ko.quen.srt" });
    await flush();
    expect(r.added).toEqual(["/v/A.ko.quen.srt"]);
    expect(r.said).toEqual(["AI 자막을 불러왔어요"]);
    expect(r.store.job).toBeNull();
    expect(r.store.open).toBe(false);
  });

  it("never adds the result to another file that plays now", async () => {
    const r = rig();
    const started = r.store.start("/v/A.mkv");
    await flush();
    r.release(1);
    await started;
    r.play("/v/B.mkv");
    r.emit({ jobId: 1, stage: "done", path: "/v/A.ko.quen.srt" });
    await flush();
    expect(r.added).toEqual([]);
    expect(r.said).toEqual(["AI 자막을 만들었어요"]);
  });

  it("adds an adopted job's result only to the file whose name it carries", async () => {
    for (const [playing, added] of [
      ["/v/B.mkv", []],
      ["/v/A.mkv", ["/v/A.en.quen.srt"]],
      ["/v/A.b.mkv", []],
    ] as const) {
      const r = rig();
      r.setStatus({ ...STATUS, busy: 3 });
      r.play(playing);
      await r.store.refresh();
      expect(r.store.job).toMatchObject({ id: 3, media: "" });
      r.emit({ jobId: 3, stage: "done", path: "/v/A.en.quen.srt" });
      await flush();
      expect(r.added).toEqual(added);
      expect(r.said).toEqual(added.length ? ["AI 자막을 불러왔어요"] : ["AI 자막을 만들었어요"]);
    }
  });

  it("keeps the form open with the event's message after a failed job, and no text after a cancel", async () => {
    const r = rig();
    r.store.openForm();
    const started = r.store.start("/v/A.mkv");
    await flush();
    r.release(4);
    await started;
    r.emit({ jobId: 4, stage: "error", message: "소리를 추출하지 못했어요" });
    expect(r.store.error).toBe("소리를 추출하지 못했어요");
    expect(r.store.open).toBe(true);
    const again = r.store.start("/v/A.mkv");
    await flush();
    r.release(5);
    await again;
    r.store.cancel();
    expect(r.store.job?.message).toBe("취소하는 중");
    r.emit({ jobId: 5, stage: "error", message: "취소했어요", cancelled: true });
    expect(r.store.error).toBeNull();
    expect(r.store.job).toBeNull();
  });

  it("shows a refusal as the error and clears the job", async () => {
    const r = rig({ start: () => Promise.reject("지원하지 않는 언어예요") });
    await r.store.start("/v/A.mkv");
    expect(r.store.job).toBeNull();
    expect(r.store.error).toBe("지원하지 않는 언어예요");
  });

  it("counts the download before starting", async () => {
    const r = rig();
    await r.store.refresh();
    expect(r.store.downloadMB).toBe(0);
    r.store.setModel("small");
    expect(r.store.downloadMB).toBe(466);
    r.setStatus({ ...STATUS, whisperReady: false });
    await r.store.refresh();
    expect(r.store.downloadMB).toBe(9 + 466);
    expect(r.store.needsRecognizer).toBe(false);
    r.setStatus({ ...STATUS, whisperReady: false, whisperSizeMB: 0 });
    await r.store.refresh();
    expect(r.store.needsRecognizer).toBe(true);
    expect(r.store.downloadMB).toBe(466);
  });

  it("remembers the choices and reads back only valid ones", () => {
    const r = rig();
    r.store.setLang("th");
    expect(JSON.parse(r.storage.get(AI_SUBS_KEY) ?? "")).toEqual({ lang: "th", translate: false, model: "base" });
    const again = rig({}, { [AI_SUBS_KEY]: JSON.stringify({ lang: "th", translate: "yes", model: "large" }) });
    expect([again.store.lang, again.store.translate, again.store.model]).toEqual(["th", false, "base"]);
    const broken = rig({}, { [AI_SUBS_KEY]: "{nope" });
    expect(broken.store.lang).toBe("auto");
  });
});

describe("helpers", () => {
  it.each([
    [{ url: "/v/a.mkv", idle: false, isLive: false, kind: "video" }, true],
    [{ url: "file:///v/a.mkv", idle: false, isLive: false, kind: "video" }, true],
    [{ url: "https://127.0.0.1/a.mp4", idle: false, isLive: false, kind: "video" }, true],
    [{ url: "rtsp://127.0.0.1/a", idle: false, isLive: false, kind: "video" }, false],
    [{ url: "http://127.0.0.1/r", idle: false, isLive: true, kind: "radio" }, false],
    [{ url: "/v/a.mkv", idle: true, isLive: false, kind: "video" }, false],
    [{ url: null, idle: true, isLive: false, kind: "video" }, false],
  ])("canTranscribe %j is %s", (p, ok) => {
    expect(canTranscribe(p)).toBe(ok);
  });

  it.each([
    ["/v/Trip 01.mkv", "Trip 01"],
    ["file:///v/Trip%2001.mkv", "Trip 01"],
    ["https://127.0.0.1/media/Trip%2001.mp4?x=1", "Trip 01"],
  ])("mediaBaseName %s", (url, base) => {
    expect(mediaBaseName(url)).toBe(base);
  });

  it("matches a result name by the base name and a dot", () => {
    expect(resultBelongsTo("/v/Trip 01.ko.quen.srt", "/v/Trip 01.mkv")).toBe(true);
    expect(resultBelongsTo("/data/subtitles/Trip 01.ko.quen.srt", "/other/Trip 01.mkv")).toBe(true);
    expect(resultBelongsTo("/v/Trip 012.ko.quen.srt", "/v/Trip 01.mkv")).toBe(false);
    expect(resultBelongsTo("/v/a.ko.quen.srt", null)).toBe(false);
  });

  it.each([[0.456, 46], [2, 100], [-1, 0], [Number.NaN, 0], [undefined, 0]])("percent of %s", (p, n) => {
    expect(percentOf(p)).toBe(n);
  });
});
