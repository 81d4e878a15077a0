import { describe, expect, it } from "vitest";
import { LIVE_LOAD_OPTIONS, OBSERVED } from "./player.svelte";
import { fakePlayer, flush } from "./testing";

async function ready(options: { resume?: boolean } = {}) {
  const fake = fakePlayer(options);
  await fake.store.init();
  fake.engine.clear();
  return fake;
}

// Opens and lets the engine report the load.
async function played(fake: Awaited<ReturnType<typeof ready>>, url: string, opts = {}) {
  const opening = fake.store.open(url, opts);
  await opening;
  fake.engine.prop("idle-active", false);
  fake.engine.emit({ type: "file-loaded" });
  await flush();
}

describe("player store: engine reports", () => {
  it("observes its properties once, in order", async () => {
    const { engine, store } = fakePlayer();
    await store.init();
    await store.init();
    const observes = engine.calls.filter((c) => c.kind === "observe");
    expect(observes).toHaveLength(1);
    expect(observes[0]?.args).toEqual([...OBSERVED]);
    expect(store.ready).toBe(true);
  });

  // The engine loads on first use, so it is asked what it can do only once it has spoken.
  it("asks the engine's abilities at its first event, once, and tells who listens", async () => {
    const { engine, store } = fakePlayer();
    engine.answers.set("get:option-info/video-crop", {});
    engine.answers.set("get:command-list", [{ name: "af-command", args: [{ name: "label" }, { name: "target" }] }]);
    let told = 0;
    store.onCaps(() => (told += 1));
    await store.init();
    await flush();
    expect(engine.calls.filter((c) => c.kind === "get")).toEqual([]);
    expect(store.engineCaps.videoCrop).toBe(false);

    engine.prop("idle-active", true);
    engine.prop("volume", 80);
    await flush();
    const asked = engine.calls.filter((c) => c.kind === "get").map((c) => c.name);
    expect(asked).toEqual(["option-info/video-crop", "option-info/sub-border-style", "option-info/deinterlace", "command-list"]);
    expect(store.engineCaps).toMatchObject({ videoCrop: true, subBorderStyle: false, afCommandTarget: true });
    expect(told).toBe(1);
  });

  type Row = [string, unknown, string, unknown];
  const rows: Row[] = [
    ["pause", 1, "paused", true],
    ["duration", "x", "duration", 0],
    ["duration", 12.5, "duration", 12.5],
    ["speed", null, "speed", 1],
    ["volume", undefined, "volume", 100],
    ["mute", 0, "mute", false],
    ["path", 5, "mpvPath", null],
    ["path", "/a.mkv", "mpvPath", "/a.mkv"],
    ["eof-reached", true, "eof", true],
    ["idle-active", false, "idle", false],
    ["paused-for-cache", true, "buffering", true],
    ["seekable", null, "seekable", true],
    ["seekable", false, "seekable", false],
    ["demuxer-cache-time", "3", "cacheTime", 0],
    ["chapter-list", { a: 1 }, "chapters", []],
    ["track-list", [{ id: 1, type: "video" }], "tracks", [{ id: 1, type: "video" }]],
    ["chapter", null, "chapter", -1],
    ["sid", "no", "sid", false],
    ["aid", 2, "aid", 2],
    ["vid", false, "vid", false],
    ["secondary-sid", 3, "secondarySid", 3],
    ["sub-delay", null, "subDelay", 0],
    ["audio-delay", 0.5, "audioDelay", 0.5],
    ["sub-speed", 0, "subSpeed", 1],
    ["sub-speed", 1.5, "subSpeed", 1.5],
    ["sub-scale", null, "subScale", 1],
    ["video-params", undefined, "videoParams", null],
    ["video-params", { w: 2 }, "videoParams", { w: 2 }],
    ["hwdec-current", 3, "hwdec", ""],
    ["current-ao", "null", "noAudioDevice", true],
    ["current-ao", "pulse", "noAudioDevice", false],
    ["avsync", "a", "avsync", 0],
    ["frame-drop-count", 4, "droppedFrames", 4],
    ["estimated-vf-fps", 25, "fps", 25],
    ["display-fps", null, "displayFps", 0],
    ["ab-loop-a", "no", "abLoopA", null],
    ["ab-loop-b", 7, "abLoopB", 7],
    ["loop-file", "inf", "loopFile", true],
    ["loop-file", 3, "loopFile", true],
    ["loop-file", "no", "loopFile", false],
    ["metadata", { "icy-title": "Song" }, "icyTitle", "Song"],
    ["metadata", { StreamTitle: "Other" }, "icyTitle", "Other"],
    ["metadata", [], "icyTitle", ""],
  ];
  it.each(rows)("%s = %j sets %s to %j", async (name, value, field, expected) => {
    const { engine, store } = await ready();
    engine.prop(name, value);
    expect((store as unknown as Record<string, unknown>)[field]).toEqual(expected);
  });

  it("takes the engine's title only when it may", async () => {
    const fake = await ready();
    fake.engine.prop("media-title", "Engine");
    expect(fake.store.title).toBe("Engine");
    await played(fake, "/v/clip.mkv");
    fake.engine.prop("media-title", "Other");
    expect(fake.store.title).toBe("clip");
    fake.engine.answers.set("get:media-title", "Stream name");
    await played(fake, "https://example.com/live/stream");
    expect(fake.store.title).toBe("Stream name");
    fake.engine.prop("media-title", "Later");
    expect(fake.store.title).toBe("Later");
    // A song opened as a file shows its own title tag, which the engine gives, not "01".
    fake.engine.answers.set("get:media-title", "Morning");
    await played(fake, "/m/01.mp3");
    expect(fake.store.title).toBe("Morning");
    fake.engine.prop("metadata", { ARTIST: "Walk Band", Album: "Walk Album", title: "Morning" });
    expect(fake.store.source).toBe("Walk Band · Walk Album");
    await played(fake, "/m/02.mp3", { title: "From the library", source: "Band · Album" });
    fake.engine.prop("metadata", { artist: "Other" });
    expect(fake.store).toMatchObject({ title: "From the library", source: "Band · Album" });
  });

  it.each(["/m/list.m3u", "file:///m/list.M3U8", "C:\\m\\list.pls"])("names each entry of the playlist file %s by the engine's title", async (url) => {
    const fake = await ready();
    fake.engine.answers.set("get:media-title", "first.mp3");
    await played(fake, url);
    expect(fake.store.title).toBe("first.mp3");
    // The engine moves on to the list's next entry by itself.
    fake.engine.prop("media-title", "Second song");
    expect(fake.store.title).toBe("Second song");
    fake.engine.answers.set("get:media-title", "third.mp3");
    fake.engine.emit({ type: "file-loaded" });
    await flush();
    expect(fake.store.title).toBe("third.mp3");
    // An opener's own title still holds.
    await played(fake, "/m/list.m3u", { title: "Mix" });
    fake.engine.prop("media-title", "Other");
    expect(fake.store.title).toBe("Mix");
  });

  it("extrapolates the position between reports and caps it at the duration", async () => {
    const fake = await ready();
    await played(fake, "/v/a.mkv");
    fake.engine.prop("pause", false);
    fake.engine.prop("duration", 10);
    fake.engine.prop("time-pos", 4);
    fake.clock.advance(500);
    expect(fake.store.now()).toBeCloseTo(4.5);
    fake.store.setSpeed(2);
    fake.clock.advance(500);
    expect(fake.store.now()).toBeCloseTo(5);
    fake.clock.advance(10_000);
    expect(fake.store.now()).toBe(10);
    fake.engine.prop("pause", true);
    fake.clock.advance(1000);
    expect(fake.store.now()).toBe(4);
  });

  it("keeps the position still while an address is still connecting", async () => {
    const fake = await ready();
    await fake.store.open("http://127.0.0.1:9/slow.mp4");
    fake.engine.prop("idle-active", false);
    fake.clock.advance(6000);
    expect(fake.store.loading).toBe(true);
    expect(fake.store.now()).toBe(0);
    fake.engine.emit({ type: "file-loaded" });
    await flush();
    expect(fake.store.now()).toBe(0); // the connecting time is not played time
    fake.clock.advance(500);
    expect(fake.store.now()).toBeCloseTo(0.5);
  });
});

describe("player store: opening", () => {
  it("sends the tracks, the load and the unpause in order, then resumes from the history", async () => {
    const fake = await ready();
    fake.backend.positions.set("/v/a.mkv", 42);
    await played(fake, "/v/a.mkv");
    expect(fake.engine.log()).toEqual([
      "set:sid auto",
      "set:aid auto",
      "set:secondary-sid no",
      "command:loadfile /v/a.mkv replace",
      "set:pause false",
      "async:seek 42.000 absolute+exact",
    ]);
    expect(fake.store.resumedFrom).toBe(42);
    expect(fake.store.loading).toBe(false);
    expect(fake.store.stage).toBeNull();
  });

  it("forgets the last file's A-B section before the next load and on stop", async () => {
    const fake = await ready();
    await played(fake, "/v/a.mkv");
    fake.store.setAbLoop(5, 40);
    fake.engine.clear();
    await played(fake, "/v/b.mkv");
    expect(fake.engine.log().slice(0, 6)).toEqual([
      "set:sid auto",
      "set:aid auto",
      "set:secondary-sid no",
      "set:ab-loop-a no",
      "set:ab-loop-b no",
      "command:loadfile /v/b.mkv replace",
    ]);
    expect([fake.store.abLoopA, fake.store.abLoopB]).toEqual([null, null]);
    fake.store.setAbLoop(3, null);
    fake.engine.clear();
    fake.store.stop();
    expect(fake.engine.log()).toContain("set:ab-loop-a no");
    expect(fake.store.abLoopA).toBeNull();
  });

  it("sends the load without waiting for the track answers, and is done before the unpause answers", async () => {
    const fake = await ready();
    for (const name of ["sid", "aid", "secondary-sid", "pause"]) fake.engine.answers.set(`set:${name}`, "hold");
    await fake.store.open("/v/slow.mkv");
    expect(fake.engine.log()).toEqual([
      "set:sid auto",
      "set:aid auto",
      "set:secondary-sid no",
      "command:loadfile /v/slow.mkv replace",
      "set:pause false",
    ]);
    expect(fake.engine.pending.map((p) => p.call.name)).toEqual(["sid", "aid", "secondary-sid", "pause"]);
  });

  it("lets only the second of two overlapping opens land, whatever order the answers come in", async () => {
    const fake = await ready();
    fake.backend.holdPosition = true;
    const first = fake.store.open("https://example.com/one.mp4");
    const second = fake.store.open("https://example.com/two.mp4");
    await flush();
    // The history answers the second open first.
    fake.backend.pendingPositions[1]?.resolve(7);
    fake.backend.pendingPositions[0]?.resolve(99);
    await Promise.all([first, second]);
    expect(fake.engine.log(["command"])).toEqual(["command:loadfile https://example.com/two.mp4 replace"]);
    expect(fake.store.url).toBe("https://example.com/two.mp4");
    fake.engine.answers.set("get:media-title", "Two");
    fake.engine.emit({ type: "file-loaded" });
    await flush();
    expect(fake.engine.log(["async"])).toEqual(["async:seek 7.000 absolute+exact"]);
    expect(fake.store.title).toBe("Two");
    // Nothing was saved for the first: it was still loading when it was left.
    expect(fake.backend.upserts).toEqual([]);
  });

  it("ignores a file-loaded of a load that was overtaken", async () => {
    const fake = await ready();
    fake.engine.answers.set("command:loadfile", "hold");
    const first = fake.store.open("/v/one.mkv");
    await flush();
    fake.engine.answers.delete("command:loadfile");
    fake.backend.holdPosition = true;
    const second = fake.store.open("/v/two.mkv");
    fake.engine.release("command", "loadfile");
    await first;
    fake.engine.emit({ type: "file-loaded" });
    await flush();
    expect(fake.store.loading).toBe(true);
    fake.backend.pendingPositions[0]?.resolve(null);
    await second;
  });

  it("matches the engine's events to the load by its entry, however late they come", async () => {
    const fake = await ready();
    let entry = 0;
    fake.engine.answers.set("command:loadfile", () => ({ playlist_entry_id: ++entry }));
    fake.backend.positions.set("/v/two.mkv", 42);
    await fake.store.open("/v/one.mkv");
    // The first file's load and failure arrive while the second's answer is on its way, and after.
    fake.engine.answers.set("command:loadfile", "hold");
    const second = fake.store.open("/v/two.mkv");
    await flush();
    fake.engine.emit({ type: "file-loaded", playlist_entry_id: 1 });
    fake.engine.release("command", "loadfile", { playlist_entry_id: 2 });
    await second;
    fake.engine.emit({ type: "end-file", reason: "error", error: "demuxer failed", playlist_entry_id: 1 });
    await flush();
    expect([fake.store.loading, fake.store.error, fake.store.resumedFrom]).toEqual([true, null, null]);
    expect(fake.engine.log(["async"])).toEqual([]);
    fake.engine.emit({ type: "file-loaded", playlist_entry_id: 2 });
    await flush();
    expect([fake.store.loading, fake.store.resumedFrom]).toEqual([false, 42]);
    expect(fake.engine.log(["async"])).toEqual(["async:seek 42.000 absolute+exact"]);
    fake.engine.emit({ type: "end-file", reason: "error", error: "demuxer failed", playlist_entry_id: 2 });
    expect(fake.store.error).toBe("demuxer failed");
  });

  it("tells its listeners when the backend cut an opened list, and only then", async () => {
    const fake = await ready();
    let cuts = 0;
    fake.store.onListCut(() => cuts++);
    fake.engine.answers.set("command:loadfile", { playlist_entry_id: 1 });
    await fake.store.open("/m/plain.m3u");
    fake.engine.answers.set("command:loadfile", { playlist_entry_id: 2, list_cut: true });
    await fake.store.open("/m/self.m3u");
    expect(cuts).toBe(1);
    // A list from a server is expanded by the engine; the backend says so when it cut one.
    fake.engine.answers.set("command:loadfile", { playlist_entry_id: 3 });
    await fake.store.open("http://radio.example/self.m3u");
    fake.engine.emit({ type: "list-cut" });
    expect(cuts).toBe(2);
  });

  it("resumes a video opened while radio plays", async () => {
    const fake = await ready();
    await played(fake, "https://radio.example/stream", { kind: "radio" });
    fake.engine.prop("seekable", false);
    fake.backend.positions.set("/v/film.mkv", 600);
    fake.backend.calls = [];
    await played(fake, "/v/film.mkv");
    expect(fake.backend.calls).toEqual(["history_position /v/film.mkv"]);
    expect(fake.store.resumedFrom).toBe(600);
  });

  it("never looks up live media or openings without history, and keeps podcasts resuming", async () => {
    const fake = await ready({ resume: false });
    await played(fake, "https://tv/live.m3u8", { kind: "live", resume: true });
    const kbox = fake.store.open("kbox://channel/x", { kind: "video", resume: true });
    await flush();
    fake.backend.resolves[0]?.resolve("https://cdn/x.m3u8");
    await kbox;
    await played(fake, "/v/a.mkv");
    await played(fake, "/v/b.mkv", { history: false, resume: true });
    await played(fake, "/v/c.mkv", { start: 0, resume: true });
    fake.backend.positions.set("https://pod/e.mp3", 1);
    await played(fake, "https://pod/e.mp3", { kind: "podcast" });
    expect(fake.backend.calls).toEqual(["history_position https://pod/e.mp3"]);
    // A position of 1 s or less is not sought and sets no resume notice.
    expect(fake.engine.log(["async"])).toEqual([]);
    expect(fake.store.resumedFrom).toBeNull();
  });

  it("lets radio and live streams reconnect without byte ranges, never files or episodes", async () => {
    const fake = await ready();
    await played(fake, "https://radio.example/stream", { kind: "radio" });
    await played(fake, "https://tv/live.m3u8", { kind: "live" });
    await played(fake, "https://cdn/movie.mp4");
    await played(fake, "https://pod/e.mp3", { kind: "podcast" });
    await played(fake, "/v/a.mkv");
    expect(fake.engine.log(["command"])).toEqual([
      `command:loadfile https://radio.example/stream replace ${LIVE_LOAD_OPTIONS}`,
      `command:loadfile https://tv/live.m3u8 replace ${LIVE_LOAD_OPTIONS}`,
      "command:loadfile https://cdn/movie.mp4 replace",
      "command:loadfile https://pod/e.mp3 replace",
      "command:loadfile /v/a.mkv replace",
    ]);
  });

  it("keeps an abandoned load's error off the open that replaced it", async () => {
    const fake = await ready();
    await played(fake, "/v/broken.mkv");
    fake.backend.holdPosition = true;
    const next = fake.store.open("/v/next.mkv");
    fake.engine.emit({ type: "end-file", reason: "error", error: "demuxer failed" });
    expect(fake.store.error).toBeNull();
    expect(fake.store.stage).toBe("connecting");
    expect(fake.store.loading).toBe(true);
    fake.backend.pendingPositions[0]?.resolve(null);
    await next;
    fake.engine.emit({ type: "end-file", reason: "error" });
    expect(fake.store.error).toBe("재생할 수 없는 파일이에요");
    expect(fake.store.loading).toBe(false);
  });

  it("leaves no error behind when it stops", async () => {
    const fake = await ready();
    await played(fake, "/v/broken.mkv");
    fake.engine.emit({ type: "end-file", reason: "error", error: "unrecognized file format" });
    expect(fake.store.error).toBe("unrecognized file format");
    fake.store.stop();
    expect(fake.store).toMatchObject({ url: null, idle: true, error: null });
  });

  it("throws a failed load and a failed KBOX resolution, leaving nothing loading", async () => {
    const fake = await ready();
    fake.engine.answers.set("command:loadfile", new Error("command loadfile: error"));
    await expect(fake.store.open("/v/a.mkv")).rejects.toBe("command loadfile: error");
    expect(fake.store.loading).toBe(false);
    const opening = fake.store.open("kbox://channel/one", { kind: "live" });
    expect(fake.store.stage).toBe("resolving");
    await flush();
    fake.backend.resolves[0]?.reject("채널을 찾을 수 없어요");
    await expect(opening).rejects.toBe("채널을 찾을 수 없어요");
    expect(fake.store).toMatchObject({ loading: false, stage: null, error: "채널을 찾을 수 없어요" });
  });
});

describe("player store: KBOX streams", () => {
  it("re-resolves an expired stream at most three times in 120 s", async () => {
    const fake = await ready();
    const opening = fake.store.open("kbox://channel/news", { kind: "live" });
    await flush();
    fake.backend.resolves.shift()?.resolve("https://cdn/1.m3u8");
    await opening;
    fake.engine.emit({ type: "file-loaded" });
    await flush();
    for (let i = 2; i <= 4; i++) {
      fake.clock.advance(10_000);
      fake.engine.emit({ type: "end-file", reason: "eof" });
      const resolve = fake.backend.resolves.shift();
      expect(resolve?.fresh).toBe(true);
      resolve?.resolve(`https://cdn/${i}.m3u8`);
      await flush();
    }
    expect(fake.engine.log(["command"]).slice(-3)).toEqual([
      `command:loadfile https://cdn/2.m3u8 replace ${LIVE_LOAD_OPTIONS}`,
      `command:loadfile https://cdn/3.m3u8 replace ${LIVE_LOAD_OPTIONS}`,
      `command:loadfile https://cdn/4.m3u8 replace ${LIVE_LOAD_OPTIONS}`,
    ]);
    fake.engine.emit({ type: "end-file", reason: "error", error: "stream gone" });
    expect(fake.backend.resolves).toHaveLength(0);
    expect(fake.store.error).toBe("stream gone");
    // Outside the window the limit is free again.
    fake.clock.advance(120_001);
    fake.engine.emit({ type: "end-file", reason: "eof" });
    expect(fake.backend.resolves).toHaveLength(1);
  });
});

describe("player store: seeking and saving", () => {
  it("holds reported positions after a seek until the engine restarts playback", async () => {
    const fake = await ready();
    await played(fake, "/v/a.mkv");
    fake.engine.prop("duration", 100);
    fake.store.seekTo(50);
    expect(fake.engine.log(["async"]).at(-1)).toBe("async:seek 50.000 absolute+exact");
    fake.engine.prop("time-pos", 3);
    expect(fake.store.timePos).toBe(50);
    fake.engine.emit({ type: "seek" });
    fake.clock.advance(40);
    fake.engine.emit({ type: "playback-restart" });
    expect(fake.store.seekLatencyMs).toBe(40);
    fake.engine.prop("time-pos", 50.2);
    expect(fake.store.timePos).toBe(50.2);
    fake.store.seekTo(80);
    fake.clock.advance(1500);
    fake.engine.prop("time-pos", 81);
    expect(fake.store.timePos).toBe(81);
    fake.store.seekTo(500);
    expect(fake.store.timePos).toBe(100);
  });

  it("counts the seek's own restart, not the load's that reaches the page just after the seek is asked", async () => {
    const fake = await ready();
    await played(fake, "/v/a.mkv");
    fake.engine.prop("duration", 100);
    fake.store.seekTo(50);
    // The order the real engine gave a resume asked on load: the load's restart, then the seek.
    fake.engine.emit({ type: "playback-restart" });
    fake.engine.prop("time-pos", 0);
    expect(fake.store.timePos).toBe(50);
    expect(fake.store.seekLatencyMs).toBe(0);
    fake.engine.emit({ type: "seek" });
    fake.clock.advance(48);
    fake.engine.emit({ type: "playback-restart" });
    expect(fake.store.seekLatencyMs).toBe(48);
    fake.engine.prop("time-pos", 50.1);
    expect(fake.store.timePos).toBe(50.1);
  });

  it("refuses to seek a file that is neither seekable nor live", async () => {
    const fake = await ready();
    await played(fake, "/v/a.mkv");
    fake.engine.prop("seekable", false);
    fake.engine.prop("duration", 100);
    fake.engine.clear();
    fake.store.seekTo(10);
    expect(fake.engine.log(["async"])).toEqual([]);
    fake.engine.prop("duration", 0);
    fake.store.seekTo(10);
    expect(fake.engine.log(["async"])).toEqual(["async:seek 10.000 absolute+exact"]);
  });

  it("saves progress every 5 s of reports and at every switch", async () => {
    const fake = await ready();
    await played(fake, "/v/a.mkv", { source: "Show" });
    fake.engine.prop("duration", 100);
    fake.clock.advance(6000);
    fake.engine.prop("time-pos", 6);
    fake.clock.advance(1000);
    fake.engine.prop("time-pos", 7);
    expect(fake.backend.upserts).toEqual([
      { url: "/v/a.mkv", title: "a", kind: "video", position: 6, duration: 100, source: "Show" },
    ]);
    fake.store.extraProvider = () => ({ fm: null });
    await played(fake, "/v/b.mkv", { historyUrl: "key-b" });
    expect(fake.backend.upserts.at(-1)).toMatchObject({ url: "/v/a.mkv", position: 7, extra: { fm: null } });
    fake.store.stop();
    expect(fake.backend.upserts.at(-1)).toMatchObject({ url: "key-b", title: "b" });
    expect(fake.store).toMatchObject({ url: null, idle: true, title: "" });
  });

  it("keeps no history entry for an address that never loaded, and keeps one that played and then failed", async () => {
    const fake = await ready();
    await fake.store.open("https://www.youtube.com/watch?v=abc");
    fake.engine.emit({ type: "end-file", reason: "error", error: "loading failed" });
    await flush();
    await played(fake, "/v/a.mkv");
    await fake.store.open("/v/gone.mkv");
    fake.engine.emit({ type: "end-file", reason: "error", error: "loading failed: No such file or directory" });
    await flush();
    fake.store.stop();
    expect(fake.backend.upserts.map((item) => item.url)).toEqual(["/v/a.mkv"]);
    await flush();
    expect(fake.store.lastSaved).toMatchObject({ url: "/v/a.mkv" });

    await played(fake, "https://radio/stream");
    fake.engine.emit({ type: "end-file", reason: "error", error: "Connection interrupted" });
    await flush();
    expect(fake.backend.upserts.at(-1)).toMatchObject({ url: "https://radio/stream" });
  });

  it("keeps an opened playlist file in the history as the list, with no place to resume", async () => {
    const fake = await ready();
    fake.backend.positions.set("/m/x.m3u", 42);
    await played(fake, "/m/x.m3u");
    expect(fake.backend.calls).toEqual([]);
    expect(fake.store.resumedFrom).toBeNull();
    fake.store.title = "Entry two";
    fake.engine.prop("duration", 100);
    fake.engine.prop("time-pos", 42);
    fake.store.stop();
    expect(fake.backend.upserts.at(-1)).toEqual({
      url: "/m/x.m3u",
      title: "x",
      kind: "video",
      position: 0,
      duration: 0,
    });
    fake.backend.positions.set("https://cdn/show/index.m3u8", 30);
    await played(fake, "https://cdn/show/index.m3u8");
    expect(fake.store.resumedFrom).toBe(30);
  });

  it("clamps what the setters send", async () => {
    const fake = await ready();
    fake.store.setVolume(200);
    fake.store.setSubScale(0.1);
    fake.store.setSpeed(5);
    fake.store.setSub(false);
    fake.store.setAbLoop(3, null);
    fake.store.setSubDelay(-1.25);
    expect(fake.engine.log(["set"])).toEqual([
      "set:volume 150",
      "set:sub-scale 0.3",
      "set:speed 4",
      "set:sid no",
      "set:ab-loop-a 3",
      "set:ab-loop-b no",
      "set:sub-delay -1.3",
    ]);
  });
});
