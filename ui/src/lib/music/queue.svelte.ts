// The play queue: songs one after another through the player store, with the engine's own
// playlist holding only the song that comes next so that it is prefetched and joined without
// a gap. The queue follows the engine onto that entry by the entry's id, not by its path, so
// the same song twice in a row (or one song under repeat-all) still moves on.
import { EngineApi } from "../api/backend";
import type { MpvEvent } from "../api/types";
import { player as thePlayer, type OpenOptions, type PlayerEngine, type PlayerStore } from "../player/player.svelte";
import { artUrl, shuffled, type Song } from "./library";
import { playlists } from "./playlists.svelte";

export interface QueueItem {
  id: number;
  song: Song;
}

export type Repeat = "off" | "all" | "one";

export interface QueueDeps {
  player: PlayerStore;
  engine: PlayerEngine;
  recordPlay: (song: Song) => unknown;
  random?: () => number;
}

const COUNT_AFTER_S = 240;
const STEP_S = 3;
const TICK_MS = 1000;
const ignore = () => {};

let nextItemId = 1;
const itemsOf = (songs: readonly Song[]): QueueItem[] => songs.map((song) => ({ id: nextItemId++, song }));

export function openOptions(song: Song): OpenOptions {
  return {
    title: song.title,
    kind: "audio",
    source: [song.artist || song.albumArtist, song.album].filter(Boolean).join(" · "),
    artwork: artUrl(song.art, 640),
    history: false,
    resume: false,
    start: 0,
  };
}

interface Tracker {
  id: number;
  last: number;
  listened: number;
  counted: boolean;
}

export class QueueStore {
  items = $state.raw<QueueItem[]>([]);
  index = $state(-1);
  shuffle = $state(false);
  #repeatAll = $state(false);
  #unshuffled: QueueItem[] | null = null;
  #album = false;
  #engaged = $state(false);
  #prefetchOn = false;
  #loopByQueue = false;
  #tracker: Tracker = { id: 0, last: -1, listened: 0, counted: false };
  #nextEntry: number | null = null;
  #updateSeq = 0;
  #observed = false;

  readonly current = $derived<QueueItem | null>(this.items[this.index] ?? null);
  readonly active = $derived.by(
    () => this.current !== null && this.deps.player.url === this.current.song.path && !this.deps.player.idle,
  );
  readonly repeat = $derived.by<Repeat>(() =>
    this.active && this.deps.player.loopFile ? "one" : this.#repeatAll ? "all" : "off",
  );
  readonly upNext = $derived.by<QueueItem[]>(() => {
    if (this.index < 0) return this.items;
    const after = this.items.slice(this.index + 1);
    return this.#repeatAll ? [...after, ...this.items.slice(0, this.index)] : after;
  });

  constructor(private readonly deps: QueueDeps) {}

  get #player(): PlayerStore {
    return this.deps.player;
  }

  #owns(): boolean {
    const current = this.current;
    return current !== null && this.#player.url === current.song.path;
  }

  #nextPosition(): number | null {
    if (this.index + 1 < this.items.length) return this.index + 1;
    return this.#repeatAll && this.items.length > 0 ? 0 : null;
  }

  play(songs: readonly Song[], start = 0, options: { shuffle?: boolean; album?: boolean } = {}): Promise<void> {
    if (songs.length === 0) return Promise.resolve();
    let items = itemsOf(songs);
    this.#unshuffled = null;
    this.shuffle = options.shuffle === true;
    this.#album = options.album === true && !this.shuffle;
    let at = Math.min(start, items.length - 1);
    if (this.shuffle) {
      this.#unshuffled = items;
      const first = at >= 0 ? items[at] : undefined;
      const rest = first ? items.filter((item) => item !== first) : items;
      items = [...(first ? [first] : []), ...shuffled(rest, this.deps.random)];
      at = 0;
    }
    this.items = items;
    return this.#openAt(Math.max(0, at));
  }

  playAt(position: number): Promise<void> {
    if (!Number.isInteger(position) || position < 0 || position >= this.items.length) return Promise.resolve();
    return this.#openAt(position);
  }

  playNext(songs: readonly Song[]): void {
    if (songs.length === 0) return;
    if (this.current === null) {
      void this.play(songs);
      return;
    }
    const fresh = itemsOf(songs);
    this.items = [...this.items.slice(0, this.index + 1), ...fresh, ...this.items.slice(this.index + 1)];
    if (this.#unshuffled) this.#unshuffled = [...this.#unshuffled, ...fresh];
    this.#updateNext();
  }

  add(songs: readonly Song[]): void {
    if (songs.length === 0) return;
    if (this.current === null) {
      void this.play(songs);
      return;
    }
    const fresh = itemsOf(songs);
    this.items = [...this.items, ...fresh];
    if (this.#unshuffled) this.#unshuffled = [...this.#unshuffled, ...fresh];
    this.#updateNext();
  }

  remove(id: number): void {
    const at = this.items.findIndex((item) => item.id === id);
    if (at < 0 || at === this.index) return;
    this.items = this.items.filter((item) => item.id !== id);
    if (at < this.index) this.index--;
    if (this.#unshuffled) this.#unshuffled = this.#unshuffled.filter((item) => item.id !== id);
    this.#updateNext();
  }

  move(id: number, target?: number): void {
    const moving = this.items.find((item) => item.id === id);
    const current = this.current;
    if (!moving || moving === current || id === target) return;
    const rest = this.items.filter((item) => item !== moving);
    const at = rest.findIndex((item) => item.id === target);
    rest.splice(at < 0 ? rest.length : at, 0, moving);
    this.items = rest;
    if (current) this.index = rest.indexOf(current);
    this.#updateNext();
  }

  clearUpNext(): void {
    this.items = this.items.slice(0, this.index + 1);
    this.#unshuffled = null;
    this.#updateNext();
  }

  next(): Promise<void> {
    const at = this.#nextPosition();
    return at === null ? Promise.resolve() : this.#openAt(at);
  }

  prev(): Promise<void> {
    const p = this.#player;
    if (this.index < 0) return Promise.resolve();
    if (p.now() > 3 || (this.index === 0 && !this.#repeatAll)) {
      p.seekTo(0);
      if (p.paused) p.togglePause();
      return Promise.resolve();
    }
    return this.#openAt(this.index === 0 ? this.items.length - 1 : this.index - 1);
  }

  toggleShuffle(): void {
    const current = this.current;
    if (!current) {
      this.shuffle = !this.shuffle;
      return;
    }
    if (!this.shuffle) {
      this.#unshuffled = this.items;
      this.items = [current, ...shuffled(this.items.filter((item) => item !== current), this.deps.random)];
      this.index = 0;
      this.shuffle = true;
    } else {
      const order = this.#unshuffled ?? this.items;
      this.items = order;
      this.index = Math.max(0, order.indexOf(current));
      this.#unshuffled = null;
      this.shuffle = false;
    }
    this.#setGain();
    this.#updateNext();
  }

  cycleRepeat(): void {
    const engine = this.deps.engine;
    switch (this.repeat) {
      case "off":
        this.#repeatAll = true;
        break;
      case "all":
        this.#loopByQueue = true;
        this.#player.loopFile = true;
        engine.set("loop-file", "inf").catch(ignore);
        break;
      default:
        this.#repeatAll = false;
        this.#loopByQueue = false;
        this.#player.loopFile = false;
        engine.set("loop-file", "no").catch(ignore);
    }
    this.#updateNext();
  }

  #setGain(): void {
    this.deps.engine.set("replaygain", this.#album && !this.shuffle ? "album" : "track").catch(ignore);
  }

  #engage(): void {
    this.#engaged = true;
    this.#setGain();
    if (!this.#prefetchOn) {
      this.#prefetchOn = true;
      this.deps.engine.set("prefetch-playlist", true).catch(ignore);
    }
    if (!this.#observed) {
      this.#observed = true;
      this.deps.engine.observe(["playlist-playing-pos"]).catch(() => (this.#observed = false));
    }
  }

  async #openAt(position: number): Promise<void> {
    const item = this.items[position];
    if (!item) return;
    this.index = position;
    this.#nextEntry = null;
    this.#engage();
    try {
      await this.#player.open(item.song.path, openOptions(item.song));
    } catch (error) {
      this.#player.error = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
      return;
    }
    if (this.#player.url === item.song.path) this.#updateNext();
  }

  // The engine's playlist becomes the playing entry plus at most the next song; the new
  // entry's id is what the queue follows.
  #updateNext(): void {
    if (!this.#owns()) return;
    const seq = ++this.#updateSeq;
    this.#nextEntry = null;
    const at = this.#nextPosition();
    const path = at === null ? null : (this.items[at]?.song.path ?? null);
    const engine = this.deps.engine;
    void (async () => {
      await engine.command("playlist-clear").catch(ignore);
      if (path === null || seq !== this.#updateSeq || !this.#owns()) return;
      await engine.command("loadfile", path, "append").catch(ignore);
      const list = await engine.get<unknown>("playlist").catch(() => null);
      if (seq !== this.#updateSeq || !Array.isArray(list)) return;
      const entry = [...list].reverse().find(
        (e: { filename?: unknown; current?: unknown; playing?: unknown }) =>
          e && e.filename === path && !e.current && !e.playing,
      ) as { id?: unknown } | undefined;
      this.#nextEntry = typeof entry?.id === "number" ? entry.id : null;
    })();
  }

  async #follow(position: unknown): Promise<void> {
    const expected = this.#nextEntry;
    if (typeof position !== "number" || position < 0 || expected === null) return;
    if (this.#player.loading || !this.#owns()) return;
    const id = await this.deps.engine.get<unknown>(`playlist/${position}/id`).catch(() => null);
    if (id !== expected || this.#nextEntry !== expected || this.#player.loading || !this.#owns()) return;
    const at = this.#nextPosition();
    const item = at === null ? undefined : this.items[at];
    if (at === null || !item) return;
    this.index = at;
    this.#nextEntry = null;
    this.#player.adopt(item.song.path, openOptions(item.song));
    this.#updateNext();
  }

  #disengage(): void {
    const engine = this.deps.engine;
    this.#engaged = false;
    this.#prefetchOn = false;
    engine.set("replaygain", "no").catch(ignore);
    engine.set("prefetch-playlist", false).catch(ignore);
    if (this.#loopByQueue) {
      this.#loopByQueue = false;
      engine.set("loop-file", "no").catch(ignore);
    }
  }

  // One tick of the play timer: counts a play once enough of it was listened to.
  tick(): void {
    const p = this.#player;
    const current = this.current;
    if (!this.active || p.loading || !current) return;
    const position = p.now();
    const t = this.#tracker;
    if (t.id !== current.id) {
      this.#tracker = { id: current.id, last: position, listened: 0, counted: false };
      return;
    }
    const d = position - t.last;
    t.last = position;
    // Faster playback covers more song time per tick.
    if (d > 0 && d <= STEP_S * Math.max(1, p.speed)) t.listened += d;
    else if (d < -STEP_S && position < STEP_S && t.counted) {
      t.listened = 0;
      t.counted = false;
    }
    const duration = p.duration > 0 ? p.duration : current.song.duration;
    if (!t.counted && (t.listened >= COUNT_AFTER_S || (duration > 0 && t.listened >= duration / 2))) {
      t.counted = true;
      Promise.resolve(this.deps.recordPlay(current.song)).catch(ignore);
    }
  }

  // What step() would go to: next is the following item (or the first under repeat-all);
  // previous is an earlier item, the last one under repeat-all. Null while the queue is not active.
  has(direction: 1 | -1): boolean | null {
    if (!this.active) return null;
    if (direction === 1) return this.#nextPosition() !== null;
    return this.index > 0 || (this.#repeatAll && this.items.length > 1);
  }

  step(direction: 1 | -1): Promise<boolean> {
    if (!this.active) return Promise.resolve(false);
    return (direction === 1 ? this.next() : this.prev()).then(() => true);
  }

  // The watchers follow the engine's reports, which reach the player store first.
  #timer: ReturnType<typeof setInterval> | null = null;

  #sync(): void {
    const run = this.active && !this.#player.paused;
    if (run && this.#timer === null) this.#timer = setInterval(() => this.tick(), TICK_MS);
    if (!run && this.#timer !== null) {
      clearInterval(this.#timer);
      this.#timer = null;
    }
    if (!this.active && !this.#player.loading && this.#engaged) this.#disengage();
  }

  install(): () => void {
    let release: (() => void) | null = null;
    let stopped = false;
    this.deps.engine
      .onEvent((event: MpvEvent) => {
        if (event.type === "property-change" && event.name === "playlist-playing-pos") void this.#follow(event.value);
        this.#sync();
      })
      .then(
        (r) => (stopped ? r() : (release = r)),
        ignore,
      );
    return () => {
      stopped = true;
      if (this.#timer !== null) clearInterval(this.#timer);
      this.#timer = null;
      release?.();
    };
  }
}

export const queue = new QueueStore({
  player: thePlayer,
  engine: EngineApi,
  recordPlay: (song) => playlists.recordPlay(song),
});
