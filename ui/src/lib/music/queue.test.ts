import { flushSync } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakePlayer, flush, type FakeEngine } from "../player/testing";
import { song } from "./testing";
import { QueueStore } from "./queue.svelte";
import type { Song } from "./library";

// The engine's playlist as mpv keeps it: entries with ids, the playing one marked.
function mpvPlaylist(engine: FakeEngine) {
  let nextId = 1;
  let entries: Array<{ id: number; filename: string }> = [];
  let playing = -1;
  engine.answers.set("command:loadfile", (call: { args: unknown[] }) => {
    const [file, mode] = call.args as [string, string];
    if (mode === "append") entries.push({ id: nextId++, filename: file });
    else {
      entries = [{ id: nextId++, filename: file }];
      playing = 0;
    }
    return null;
  });
  engine.answers.set("command:playlist-clear", () => {
    entries = playing >= 0 ? [entries[playing]!] : [];
    playing = entries.length ? 0 : -1;
    return null;
  });
  engine.answers.set("get:playlist", () =>
    entries.map((e, i) => ({ ...e, ...(i === playing ? { current: true, playing: true } : {}) })),
  );
  for (let i = 0; i < 4; i++) engine.answers.set(`get:playlist/${i}/id`, () => entries[i]?.id);
  return {
    files: () => entries.map((e) => e.filename),
    // The engine moves on by itself at the end of a file.
    advance() {
      if (playing + 1 >= entries.length) return false;
      playing++;
      engine.prop("playlist-playing-pos", playing);
      engine.prop("path", entries[playing]!.filename);
      engine.prop("time-pos", 0);
      return true;
    },
  };
}

async function setup(songs: Song[]) {
  const { engine, store: player, clock } = fakePlayer();
  await player.init();
  const plays: string[] = [];
  const draws = [0.99, 0.5, 0.01, 0.7, 0.3, 0.2, 0.9, 0.4, 0.6];
  let draw = 0;
  const queue = new QueueStore({
    player,
    engine,
    recordPlay: (s) => plays.push(s.path),
    random: () => draws[draw++ % draws.length]!,
  });
  const mpv = mpvPlaylist(engine);
  const stop = queue.install();
  // Answers each open like the engine: loaded, playing, not idle.
  const loaded = async () => {
    await flush(12);
    engine.prop("idle-active", false);
    engine.emit({ type: "file-loaded" });
    engine.prop("pause", false);
    await flush(12);
    flushSync();
  };
  const playFrom = async (start = 0, options = {}) => {
    const done = queue.play(songs, start, options);
    await loaded();
    await done;
    await flush(12);
  };
  return { engine, player, clock, queue, plays, mpv, stop, loaded, playFrom, paths: () => queue.items.map((i) => i.song.path) };
}

const songs = (n: number, duration = 600) => Array.from({ length: n }, (_, i) => song(`/m/${i}.mp3`, { duration }));

describe("queue", () => {
  it("opens the song without history from 0 and keeps only the next song in the engine", async () => {
    const t = await setup(songs(3));
    await t.playFrom(0, { album: true });
    expect(t.engine.log(["command", "set"]).filter((l) => !/sid|aid|pause/.test(l))).toEqual([
      "set:replaygain album",
      "set:prefetch-playlist true",
      "command:loadfile /m/0.mp3 replace",
      "command:playlist-clear",
      "command:loadfile /m/1.mp3 append",
    ]);
    expect([t.queue.active, t.player.kind, t.mpv.files()]).toEqual([true, "audio", ["/m/0.mp3", "/m/1.mp3"]]);
  });

  it("wraps with repeat-all: next from the last plays the first, upNext lists the others round", async () => {
    const t = await setup(songs(3));
    expect([t.queue.has(1), t.queue.has(-1)]).toEqual([null, null]); // not active
    await t.playFrom(2);
    expect(t.queue.upNext.length).toBe(0);
    expect([t.queue.has(1), t.queue.has(-1)]).toEqual([false, true]);
    t.queue.cycleRepeat();
    flushSync();
    expect(t.queue.repeat).toBe("all");
    expect([t.queue.has(1), t.queue.has(-1)]).toEqual([true, true]);
    expect(t.queue.upNext.map((i) => i.song.path)).toEqual(["/m/0.mp3", "/m/1.mp3"]);
    const done = t.queue.next();
    await t.loaded();
    await done;
    expect([t.queue.index, t.player.url]).toEqual([0, "/m/0.mp3"]);
  });

  it.each([
    [3.5, 1, 1, "restarts"],
    [2, 1, 0, "goes back"],
    [2, 0, 0, "restarts the first"],
  ])("prev at %d s on item %d lands on %d (%s)", async (at, from, want) => {
    const t = await setup(songs(3));
    await t.playFrom(from);
    t.engine.prop("time-pos", at);
    t.engine.clear();
    const done = t.queue.prev();
    if (want !== from) await t.loaded();
    await done;
    expect(t.queue.index).toBe(want);
    if (want === from) expect(t.engine.log(["async"])).toContain("async:seek 0.000 absolute+exact");
  });

  it("keeps the current song first when shuffling on and returns to the old order off", async () => {
    const t = await setup(songs(10));
    await t.playFrom(4);
    t.queue.toggleShuffle();
    expect(t.paths()[0]).toBe("/m/4.mp3");
    expect(new Set(t.paths()).size).toBe(10);
    expect(t.paths()).not.toEqual(songs(10).map((s) => s.path));
    expect(t.engine.log(["set"])).toContain("set:replaygain track");
    t.queue.toggleShuffle();
    expect([t.paths(), t.queue.index]).toEqual([songs(10).map((s) => s.path), 4]);
  });

  it("starts a shuffled list from the given song, or anywhere with -1", async () => {
    const t = await setup(songs(6));
    await t.playFrom(4, { shuffle: true });
    expect([t.player.url, t.queue.index]).toEqual(["/m/4.mp3", 0]);
    const u = await setup(songs(6));
    await u.playFrom(-1, { shuffle: true });
    expect(u.queue.index).toBe(0);
    expect(new Set(u.paths()).size).toBe(6);
  });

  it("follows the engine onto the next entry without a reload, also for the same song twice", async () => {
    const one = song("/m/same.mp3", { duration: 100 });
    const t = await setup([one, one, song("/m/last.mp3")]);
    await t.playFrom(0);
    t.engine.clear();
    expect(t.mpv.advance()).toBe(true);
    await flush(20);
    expect(t.queue.index).toBe(1);
    expect(t.engine.log(["command"])).toEqual(["command:playlist-clear", "command:loadfile /m/last.mp3 append"]);
    t.mpv.advance();
    await flush(20);
    expect([t.queue.index, t.player.url]).toEqual([2, "/m/last.mp3"]);
  });

  it("plays one song twice and more under repeat-all", async () => {
    const t = await setup([song("/m/only.mp3", { duration: 100 })]);
    await t.playFrom(0);
    t.queue.cycleRepeat();
    await flush(20);
    expect(t.mpv.files()).toEqual(["/m/only.mp3", "/m/only.mp3"]);
    expect(t.mpv.advance()).toBe(true);
    await flush(20);
    expect(t.mpv.files()).toEqual(["/m/only.mp3", "/m/only.mp3"]);
    expect(t.mpv.advance()).toBe(true);
  });

  it("ignores an engine move while the player is opening something", async () => {
    const t = await setup(songs(3));
    await t.playFrom(0);
    void t.player.open("/video.mkv");
    t.mpv.advance();
    await flush(20);
    expect(t.queue.index).toBe(0);
  });

  describe("counting a play", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    async function listen(t: Awaited<ReturnType<typeof setup>>, positions: number[]) {
      for (const p of positions) {
        t.engine.prop("time-pos", p);
        t.queue.tick();
      }
    }

    it("counts 4 minutes of a 10-minute song once, and seeks add nothing", async () => {
      const t = await setup(songs(2));
      await t.playFrom(0);
      await listen(t, [0, ...Array.from({ length: 40 }, (_, i) => (i + 1) * 3), 300, 302]);
      expect(t.plays).toEqual([]);
      await listen(t, Array.from({ length: 40 }, (_, i) => 302 + (i + 1) * 3));
      expect(t.plays).toEqual(["/m/0.mp3"]);
      await listen(t, Array.from({ length: 40 }, (_, i) => 422 + (i + 1) * 2));
      expect(t.plays).toEqual(["/m/0.mp3"]);
    });

    it("counts a 30-second song after 15 seconds, and each pass of the file loop again", async () => {
      const t = await setup(songs(1, 30));
      await t.playFrom(0);
      t.queue.cycleRepeat();
      t.queue.cycleRepeat();
      flushSync();
      expect(t.queue.repeat).toBe("one");
      await listen(t, [0, 3, 6, 9, 12, 15]);
      expect(t.plays.length).toBe(1);
      await listen(t, [18, 21, 24, 27, 29.5, 1, 4, 7, 10, 13, 16]);
      expect(t.plays.length).toBe(2);
    });

    it("counts at four times the speed", async () => {
      const t = await setup(songs(1, 100));
      await t.playFrom(0);
      t.engine.prop("speed", 4);
      await listen(t, [0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52]);
      expect(t.plays.length).toBe(1);
    });

    it("runs the play timer only while playing", async () => {
      const t = await setup(songs(1, 10));
      await t.playFrom(0);
      for (const p of [0, 2, 4, 6]) {
        t.engine.prop("time-pos", p);
        vi.advanceTimersByTime(1000);
      }
      expect(t.plays.length).toBe(1);
    });
  });

  it("disengages when something else is opened, and keeps upNext", async () => {
    const t = await setup(songs(3));
    await t.playFrom(0);
    t.engine.clear();
    void t.player.open("/video.mkv");
    await t.loaded();
    expect(t.queue.active).toBe(false);
    expect(t.engine.log(["set"])).toEqual(expect.arrayContaining(["set:replaygain no", "set:prefetch-playlist false"]));
    expect(t.queue.upNext.length).toBe(2);
  });

  it("removes, moves and clears around the current item", async () => {
    const t = await setup(songs(5));
    await t.playFrom(2);
    const ids = t.queue.items.map((i) => i.id);
    t.queue.remove(ids[2]!);
    t.queue.remove(ids[0]!);
    expect([t.paths(), t.queue.index]).toEqual([["/m/1.mp3", "/m/2.mp3", "/m/3.mp3", "/m/4.mp3"], 1]);
    t.queue.move(ids[4]!, ids[1]);
    expect([t.paths(), t.queue.index]).toEqual([["/m/4.mp3", "/m/1.mp3", "/m/2.mp3", "/m/3.mp3"], 2]);
    t.queue.move(ids[2]!, ids[4]);
    expect(t.queue.index).toBe(2);
    t.queue.playNext([song("/m/n.mp3")]);
    expect(t.paths()[3]).toBe("/m/n.mp3");
    t.queue.clearUpNext();
    expect(t.paths()).toEqual(["/m/4.mp3", "/m/1.mp3", "/m/2.mp3"]);
  });
});
