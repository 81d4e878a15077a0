import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RecorderState, RecordingEntry, Station } from "../lib/api/types";
import { DebouncedSearch } from "../lib/search/debounced.svelte";
import { Toasts } from "../lib/services/toasts.svelte";
import { LevelMeter, LEVEL_FILTERS } from "./levelMeter.svelte";
import { categoryChips, kboxList, level, meterStep, movedOrder, readLevels, recordingDate, recordingSize, tileSubtitle } from "./radio";
import { Recorder, type RecorderBackend } from "./recorder.svelte";

const st = (id: string, name: string, genre = "", extra: Partial<Station> = {}): Station =>
  ({ id, name, streamUrl: `https://r.example/${id}`, source: "kbox", frequency: "", genre, country: "", favicon: "", homepage: "", codec: "", bitrate: 0, now: "", ...extra }) as Station;

const list = [
  st("a", "KBS 클래식 FM", "클래식", { frequency: "93.1" }),
  st("b", "CBS 음악FM", ""),
  st("c", "MBCBS 라디오", "토크"),
  st("d", "FEBC 극동방송", ""),
  st("e", "BBS 불교방송", ""),
  st("f", "Jazz24", "jazz"),
];
const none = { radioFavorites: [] as string[], radioOrder: [] as string[] };
const ids = (xs: Station[]) => xs.map((s) => s.id);

describe("radio list", () => {
  it("orders by the user's order over the whole list, the rest after it as received", () => {
    expect(ids(kboxList(list, "전체", "", { ...none, radioOrder: ["f", "zz", "b"] }))).toEqual(["f", "b", "a", "c", "d", "e"]);
  });

  it("lists favourites in their own order", () => {
    expect(ids(kboxList(list, "즐겨찾기", "", { radioFavorites: ["e", "a"], radioOrder: ["a", "e"] }))).toEqual(["e", "a"]);
  });

  it("counts the broadcasters' letters as whole words only", () => {
    expect(ids(kboxList(list, "종교", "", none))).toEqual(["b", "d", "e"]);
    expect(categoryChips(list)).toEqual(["전체", "즐겨찾기", "음악", "뉴스·시사", "클래식·국악", "종교"]);
  });

  it.each([
    ["93", ["a"]],
    ["jazz", ["f"]],
    ["  ", ["a", "b", "c", "d", "e", "f"]],
  ])("finds %j in name, genre or frequency", (find, want) => expect(ids(kboxList(list, "전체", find, none))).toEqual(want));

  it("moves a tile within the whole base list, not only the filtered tiles", () => {
    const moved = movedOrder(list, "종교", none, "e", "a", false);
    expect(moved).toEqual({ key: "radioOrder", ids: ["e", "a", "b", "c", "d", "f"] });
    expect(movedOrder(list, "즐겨찾기", { radioFavorites: ["a", "b", "e"], radioOrder: [] }, "e", "a", false)).toEqual({
      key: "radioFavorites",
      ids: ["e", "a", "b"],
    });
  });

  it("reads the tile's line", () => {
    expect(tileSubtitle(st("x", "X", "jazz", { source: "radio-browser", country: "US", frequency: "" }), false, "연결 안 됨")).toEqual({ frequency: "", rest: "jazz · US" });
    expect(tileSubtitle(st("x", "X", "pop", { source: "radio-browser", country: "KR" }), false, "-")).toEqual({ frequency: "", rest: "pop" });
    expect(tileSubtitle(st("x", "X", "pop", { frequency: "89.1" }), true, "연결 안 됨")).toEqual({ frequency: "89.1", rest: "연결 안 됨" });
  });
});

describe("recording formats", () => {
  it.each([
    [0, "0 KB"],
    [-5, "0 KB"],
    [300, "1 KB"],
    [1500, "1 KB"],
    [1_600_000, "1.5 MB"],
    [3 * 1024 ** 3, "3.00 GB"],
  ])("%d bytes read %s", (bytes, text) => expect(recordingSize(bytes)).toBe(text));

  it("writes the date the Korean way and the locale's way", () => {
    const at = new Date(2025, 2, 7, 9, 5).getTime();
    expect(recordingDate(at, "ko", "ko-KR")).toBe("2025. 3. 7. 09:05");
    expect(recordingDate(at, "en", "en-US")).toMatch(/Mar 7, 2025.*09:05/);
  });
});

describe("level meter", () => {
  it.each([
    [-48, 0],
    [-6, 1],
    [-27, 0.5],
    [0, 1],
    [-90, 0],
    [NaN, 0],
  ])("a level of %d dB reads %d", (db, v) => expect(level(db)).toBeCloseTo(v, 10));

  it("reads overall figures, else the first channel's, and nothing without an RMS", () => {
    expect(readLevels({ "lavfi.astats.Overall.RMS_level": "-20", "lavfi.astats.Overall.Peak_level": "-3" })).toEqual({ rms: -20, peak: -3 });
    expect(readLevels({ "lavfi.astats.1.RMS_level": "-30" })).toEqual({ rms: -30, peak: -30 });
    expect(readLevels({ "lavfi.astats.Overall.RMS_level": "-inf" })).toBeNull();
    expect(readLevels(null)).toBeNull();
  });

  it("rises fast and falls slowly", () => {
    const up = meterStep(0, 0, { rms: -6, peak: -6 });
    expect(up.value).toBeCloseTo(0.6, 10);
    expect(up.peak).toBe(1);
    const down = meterStep(1, 1, { rms: -48, peak: -48 });
    expect(down.value).toBeCloseTo(0.75, 10);
    expect(down.peak).toBeCloseTo(0.92, 10);
  });

  it("adds the filter for the first holder, polls, and takes it out after the last", async () => {
    vi.useFakeTimers();
    const commands: string[][] = [];
    let gets = 0;
    const engine = {
      command: async (...args: unknown[]) => {
        commands.push(args.map(String));
        if (args[2] === LEVEL_FILTERS[0]) throw "refused";
        return null;
      },
      get: async <T>() => {
        gets++;
        return { "lavfi.astats.1.RMS_level": "-6" } as T;
      },
    };
    const meter = new LevelMeter({ engine, player: { paused: false, idle: false, buffering: false }, inShell: true });
    const one = meter.acquire();
    const two = meter.acquire();
    await vi.advanceTimersByTimeAsync(1000);
    expect(commands.map((c) => c.join(" "))).toEqual([`af add ${LEVEL_FILTERS[0]}`, `af add ${LEVEL_FILTERS[1]}`]);
    expect(gets).toBeGreaterThanOrEqual(19);
    expect(meter.value).toBeGreaterThan(0.9);
    one();
    one();
    expect(commands).toHaveLength(2);
    two();
    expect(meter.value).toBe(0);
    expect(commands.at(-1)).toEqual(["af", "remove", "@quenlvl"]);
    const before = gets;
    await vi.advanceTimersByTimeAsync(500);
    expect(gets).toBe(before);
    vi.useRealTimers();
  });
});

describe("world search", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends one request 300 ms after the last key and drops older answers", async () => {
    const pending: Array<{ text: string; resolve: (v: unknown) => void }> = [];
    const search = new DebouncedSearch<string>((text) => new Promise((resolve) => pending.push({ text, resolve })), () => true);
    for (const text of ["j", "ja", "jaz", "jazz"]) {
      search.run(text);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(pending).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(200);
    expect(pending.map((p) => p.text)).toEqual(["jazz"]);
    search.run("news");
    await vi.advanceTimersByTimeAsync(300);
    pending[1]!.resolve(["news one"]);
    pending[0]!.resolve(["jazz one"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(search.results).toEqual(["news one"]);
    expect(search.status).toBe("ready");
    search.run(" ");
    expect(search.status).toBe("idle");
    expect(search.results).toEqual([]);
  });
});

describe("recorder", () => {
  const entry: RecordingEntry = { path: "/music/Quen 녹음/a.mp3", name: "a.mp3", size: 1500, duration: 3, created: 1 };
  const idle: RecorderState = { recording: false, path: null, title: null, started: null, reason: null };

  function setup(stop: () => Promise<RecordingEntry | null> = async () => entry) {
    const toasts = new Toasts();
    let handler: ((s: RecorderState) => void) | null = null;
    const backend: RecorderBackend = {
      start: async (title) => ({ recording: true, path: "/x", title, started: 1000, reason: null }),
      stop,
      status: async () => idle,
      list: async () => [],
      remove: async () => null,
      onState: async (h) => {
        handler = h;
        return () => {};
      },
    };
    const recorder = new Recorder({ backend, toasts, inShell: true, clock: () => 4500 });
    return { recorder, toasts, emit: (s: RecorderState) => handler!(s) };
  }

  it.each(["event first", "answer first"])("lists a stopped recording once whichever comes first (%s)", async (order) => {
    let release: (v: RecordingEntry) => void = () => {};
    const { recorder, toasts, emit } = setup(() => new Promise((r) => (release = r)));
    await recorder.init();
    await recorder.toggle("KBS");
    expect(recorder.recording).toBe(true);
    expect(recorder.elapsed).toBe(3);
    const stopping = recorder.toggle("KBS");
    if (order === "event first") {
      emit({ ...idle, saved: entry });
      release(entry);
    } else {
      release(entry);
      await stopping;
      emit({ ...idle, saved: entry });
    }
    await stopping;
    expect(recorder.list).toEqual([entry]);
    expect(recorder.busy).toBe(false);
    expect(toasts.items.map((x) => x.text)).toContain("녹음함에 저장했어요 · a.mp3");
  });

  it("tells why a recording stopped by itself, and that an empty one was not saved", async () => {
    const { recorder, toasts, emit } = setup(async () => null);
    await recorder.init();
    emit({ ...idle, saved: entry, reason: "stream-changed" });
    expect(recorder.list).toEqual([entry]);
    expect(toasts.items.at(-1)?.text).toBe("방송이 바뀌어 녹음을 멈추고 저장했어요");
    await recorder.toggle("x");
    await recorder.toggle("x");
    expect(toasts.items.at(-1)?.text).toBe("녹음된 내용이 없어 저장하지 않았어요");
    expect(recorder.list).toEqual([entry]);
  });
});
