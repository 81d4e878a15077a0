// The page's one record of what the playback engine is doing, and the operations that open,
// seek and change playback.
import { BackendApi, EngineApi, inShell, type EngineArg } from "../api/backend";
import type { HistoryItem, MpvEvent } from "../api/types";
import { t } from "../i18n/i18n.svelte";
import { isEntryList } from "../media/extensions";
import { isLocalAddress } from "../paths";
import { settings } from "../stores/settings.svelte";
import { errorText, isKboxLink, kindFromUrl, needsResolving, titleFromUrl } from "./address";
import { clamp, clampSpeed, clampVolume, roundTo } from "./numbers";
import { clockNow } from "./now";

export interface Track {
  id: number;
  type: "video" | "audio" | "sub" | string;
  selected?: boolean;
  lang?: string;
  title?: string;
  codec?: string;
  external?: boolean;
  "external-filename"?: string;
  "src-id"?: number;
  albumart?: boolean;
  "demux-channel-count"?: number;
}

export interface Chapter {
  title?: string;
  time: number;
}

export type TrackId = number | false;

// The second-language candidate: another track in another language, else any other track.
export function secondaryCandidate(tracks: readonly Track[], sid: TrackId): Track | null {
  const current = tracks.find((track) => track.id === sid);
  const others = tracks.filter((track) => track.id !== sid);
  if (!current) return others[0] ?? null;
  return others.find((track) => (track.lang ?? "") !== (current.lang ?? "")) ?? others[0] ?? null;
}
export type MediaKind = "video" | "audio" | "radio" | "live" | "podcast";

export interface VideoParams {
  w?: number;
  h?: number;
  dw?: number;
  dh?: number;
  rotate?: number;
  pixelformat?: string;
  gamma?: string;
  transfer?: string;
  [key: string]: unknown;
}

// What the page learns once of the engine it drives (libmpv versions differ).
export interface EngineCaps {
  videoCrop: boolean;
  subBorderStyle: boolean;
  deinterlaceAuto: boolean;
  afCommandTarget: boolean;
}

export const NO_CAPS: EngineCaps = {
  videoCrop: false,
  subBorderStyle: false,
  deinterlaceAuto: false,
  afCommandTarget: false,
};

export interface PlayerEngine {
  command(...args: EngineArg[]): Promise<unknown>;
  commandAsync(...args: EngineArg[]): Promise<unknown>;
  set(name: string, value: EngineArg): Promise<unknown>;
  get<T = unknown>(name: string): Promise<T>;
  observe(names: string[]): Promise<unknown>;
  onEvent(handler: (event: MpvEvent) => void): Promise<() => void>;
}

export interface PlayerBackend {
  historyPosition(url: string): Promise<number | null>;
  historyUpsert(item: HistoryItem): Promise<unknown>;
  kboxResolve(url: string, fresh: boolean): Promise<string>;
}

export interface PlayerDeps {
  engine: PlayerEngine;
  backend: PlayerBackend;
  inShell: boolean;
  clock: () => number;
  resumeSetting: () => boolean;
}

export interface OpenOptions {
  title?: string;
  kind?: MediaKind;
  source?: string;
  artwork?: string;
  historyUrl?: string;
  history?: boolean;
  resume?: boolean;
  start?: number;
  speed?: number;
  prepare?: () => Promise<unknown>;
}

export type AdoptOptions = Pick<OpenOptions, "title" | "kind" | "source" | "artwork" | "historyUrl" | "history">;

export type FileLoadedListener = (seq: number) => unknown;

const SAVE_EVERY_MS = 5000;
const SEEK_HOLD_MS = 1500;
const RERESOLVE_WINDOW_MS = 120_000;
const RERESOLVE_LIMIT = 3;

const num = (value: unknown, fallback: number) => (typeof value === "number" && !Number.isNaN(value) ? value : fallback);
const trackId = (value: unknown): TrackId => (typeof value === "number" ? value : false);
const orNull = (value: unknown) => (typeof value === "number" ? value : null);
const engineTrack = (id: TrackId) => (id === false ? "no" : id);
// The engine's playlist entry that a "loadfile" answer names; null when it names none.
const entryOf = (answer: unknown): number | null => {
  const id = answer && typeof answer === "object" ? (answer as { playlist_entry_id?: unknown }).playlist_entry_id : null;
  return typeof id === "number" ? id : null;
};
// True when the backend left entries of an opened list out (too many, too deep, or a cycle).
const listCut = (answer: unknown): boolean =>
  Boolean(answer && typeof answer === "object" && (answer as { list_cut?: unknown }).list_cut === true);
const ignore = () => {};
const numOr = (fallback: number) => (value: unknown) => num(value, fallback);
const textOr = <T>(fallback: T) => (value: unknown) => (typeof value === "string" ? value : fallback);
const listOf = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const WEB_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

// A playlist file on disk; a stream's ".m3u8" is one media with its own place.
function isLocalList(address: string): boolean {
  return isLocalAddress(address) && isEntryList(address);
}

// How one observed engine property lands in the store.
type Apply = (store: PlayerStore, value: unknown) => void;
type Field = Exclude<keyof PlayerStore, "hasVideo" | "isLive" | "subTracks" | "audioTracks" | "openSeq" | "historyKey">;
const to =
  <K extends Field>(field: K, convert: (value: unknown) => PlayerStore[K]): Apply =>
  (store, value) => {
    store[field] = convert(value);
  };

export class PlayerStore {
  // Every engine property the store observes, in the order it asks for them, and how each value
  // lands in the state.
  static readonly #properties = new Map<string, Apply>([
    ["pause", (store, value) => {
      store.paused = Boolean(value);
      store.#lastSyncAt = store.#clock();
    }],
    ["time-pos", (store, value) => store.#timePos(value)],
    ["duration", to("duration", numOr(0))],
    ["speed", to("speed", numOr(1))],
    ["volume", to("volume", numOr(100))],
    ["mute", to("mute", Boolean)],
    ["media-title", (store, value) => {
      if (typeof value === "string" && value !== "" && (store.title === "" || (store.#titleFromEngine && !store.loading)))
        store.title = value;
    }],
    ["path", to("mpvPath", textOr(null))],
    ["eof-reached", to("eof", Boolean)],
    ["idle-active", to("idle", Boolean)],
    ["seekable", to("seekable", (value) => value !== false)],
    ["paused-for-cache", to("buffering", Boolean)],
    ["demuxer-cache-time", to("cacheTime", numOr(0))],
    ["chapter-list", to("chapters", listOf<Chapter>)],
    ["chapter", to("chapter", numOr(-1))],
    ["track-list", to("tracks", listOf<Track>)],
    ["sid", to("sid", trackId)],
    ["aid", to("aid", trackId)],
    ["secondary-sid", to("secondarySid", trackId)],
    ["sub-delay", to("subDelay", numOr(0))],
    ["sub-speed", to("subSpeed", (value) => num(value, 0) || 1)],
    ["audio-delay", to("audioDelay", numOr(0))],
    ["sub-scale", to("subScale", numOr(1))],
    ["video-params", to("videoParams", (value) => (value && typeof value === "object" ? (value as VideoParams) : null))],
    ["hwdec-current", to("hwdec", textOr(""))],
    ["current-ao", to("noAudioDevice", (value) => value === "null")],
    ["avsync", to("avsync", numOr(0))],
    ["frame-drop-count", to("droppedFrames", numOr(0))],
    ["estimated-vf-fps", to("fps", numOr(0))],
    ["display-fps", to("displayFps", numOr(0))],
    ["ab-loop-a", to("abLoopA", orNull)],
    ["ab-loop-b", to("abLoopB", orNull)],
    ["loop-file", to("loopFile", (value) => value === true || value === "inf" || typeof value === "number")],
    ["metadata", (store, value) => {
      store.icyTitle = icyTitleOf(value);
      if (store.#sourceFromTags && !store.loading) store.source = tagSource(value);
    }],
    ["vid", to("vid", trackId)],
  ]);
  static readonly observed: readonly string[] = [...PlayerStore.#properties.keys()];

  ready = $state(false);
  error = $state<string | null>(null);
  url = $state<string | null>(null);
  title = $state("");
  kind = $state<MediaKind>("video");
  source = $state("");
  artwork = $state<string | undefined>(undefined);
  paused = $state(true);
  idle = $state(true);
  eof = $state(false);
  buffering = $state(false);
  seekable = $state(true);
  duration = $state(0);
  timePos = $state(0);
  cacheTime = $state(0);
  speed = $state(1);
  volume = $state(100);
  mute = $state(false);
  chapters = $state.raw<Chapter[]>([]);
  chapter = $state(-1);
  tracks = $state.raw<Track[]>([]);
  sid = $state<TrackId>(false);
  aid = $state<TrackId>(false);
  vid = $state<TrackId>(false);
  secondarySid = $state<TrackId>(false);
  subDelay = $state(0);
  subSpeed = $state(1);
  audioDelay = $state(0);
  subScale = $state(1);
  abLoopA = $state<number | null>(null);
  abLoopB = $state<number | null>(null);
  loopFile = $state(false);
  icyTitle = $state("");
  mpvPath = $state<string | null>(null);
  videoParams = $state.raw<VideoParams | null>(null);
  hwdec = $state("");
  avsync = $state(0);
  droppedFrames = $state(0);
  fps = $state(0);
  displayFps = $state(0);
  seekLatencyMs = $state(0);
  loading = $state(false);
  noAudioDevice = $state(false);
  stage = $state<"resolving" | "connecting" | null>(null);
  resumedFrom = $state<number | null>(null);
  openedAt = $state(0);
  engineCaps = $state.raw<EngineCaps>(NO_CAPS);
  extraProvider: (() => unknown) | undefined = undefined;

  #seq = $state(0);
  #historyUrl = $state<string | null>(null);
  #lastSyncAt = 0;
  #lastSaveAt = 0;
  #pendingStart: number | null = null;
  #startFromHistory = false;
  #pendingSpeed: number | null = null;
  #seekHoldUntil = 0;
  #seekStartedAt = 0;
  // The engine has begun the asked seek: a restart before that is a load's, not the seek's.
  #seekBegun = false;
  #loadSeq = 0;
  // The engine's entry of the load last handed to it (null: not known, any entry counts); while
  // its answer is on the way, its events wait, as they may be a replaced load's.
  #loadEntry: number | null = null;
  #loadToken = 0;
  #pendingLoad = 0;
  #held: MpvEvent[] = [];
  #noHistory = false;
  #titleFromEngine = false;
  // A song opened as a file: its artist and album tags make its second line, as in the library.
  #sourceFromTags = false;
  #resolveTimes: number[] = [];
  #loadedOnce = false;
  // The place last kept in the history, for screens that show it while the media plays on.
  lastSaved = $state.raw<{ url: string; position: number; duration: number; at: number } | null>(null);
  #listeners = new Set<FileLoadedListener>();
  #failListeners = new Set<(error: string) => void>();
  #cutListeners = new Set<() => void>();
  #initStarted = false;
  #capsAsked = false;
  #capsListeners = new Set<() => void>();

  readonly hasVideo = $derived(
    this.vid !== false && this.tracks.some((track) => track.type === "video" && !track.albumart),
  );
  readonly isLive = $derived(
    this.kind === "radio" || this.kind === "live" || (!this.seekable && this.duration === 0),
  );
  readonly subTracks = $derived(this.tracks.filter((track) => track.type === "sub"));
  readonly audioTracks = $derived(this.tracks.filter((track) => track.type === "audio"));
  readonly openSeq = $derived(this.#seq);
  readonly historyKey = $derived(this.#historyUrl ?? this.url);

  constructor(private readonly deps: PlayerDeps) {}

  get loadSeq(): number {
    return this.#loadSeq;
  }

  #clock(): number {
    return this.deps.clock();
  }

  #setPosition(seconds: number, at = this.#clock()): void {
    this.timePos = seconds;
    this.#lastSyncAt = at;
  }

  async init(): Promise<void> {
    if (!this.deps.inShell || this.ready || this.#initStarted) return;
    this.#initStarted = true;
    try {
      await this.deps.engine.onEvent((event) => this.handleEvent(event));
      await this.deps.engine.observe([...PlayerStore.observed]);
      this.ready = true;
    } catch (error) {
      this.#initStarted = false;
      this.error = errorText(error);
    }
  }

  // Called once what the engine can do is known (it is asked once the engine has started).
  onCaps(listener: () => void): () => void {
    this.#capsListeners.add(listener);
    return () => this.#capsListeners.delete(listener);
  }

  // The engine loads on first use: its first event says it is there to be asked.
  #askCaps(): void {
    if (this.#capsAsked) return;
    this.#capsAsked = true;
    void probeCaps(this.deps.engine).then((caps) => {
      this.engineCaps = caps;
      for (const listener of this.#capsListeners) listener();
    });
  }

  now(): number {
    // Nothing plays while an address is still connecting.
    if (this.paused || this.buffering || this.idle || this.eof || this.loading) return this.timePos;
    const at = this.timePos + ((this.#clock() - this.#lastSyncAt) / 1000) * this.speed;
    return this.duration > 0 ? Math.min(at, this.duration) : at;
  }

  onFileLoaded(listener: FileLoadedListener): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  // Called with the failure text when the current load ends in an engine error.
  onLoadFailed(listener: (error: string) => void): () => void {
    this.#failListeners.add(listener);
    return () => this.#failListeners.delete(listener);
  }

  // Called when a list opened in the engine was cut short.
  onListCut(listener: () => void): () => void {
    this.#cutListeners.add(listener);
    return () => this.#cutListeners.delete(listener);
  }

  #applyIdentity(address: string, options: AdoptOptions): void {
    this.url = address;
    this.#historyUrl = options.historyUrl ?? null;
    this.#noHistory = options.history === false;
    this.title = options.title ?? titleFromUrl(address);
    this.kind = options.kind ?? kindFromUrl(address);
    this.source = options.source ?? "";
    this.artwork = options.artwork;
  }

  #saveBeforeLeaving(): void {
    if (this.url !== null && !this.loading) this.saveProgress(true);
  }

  async open(address: string, options: OpenOptions = {}): Promise<void> {
    this.#saveBeforeLeaving();
    const seq = ++this.#seq;
    const current = () => this.#seq === seq;
    this.loading = true;
    this.error = null;
    this.openedAt = this.#clock();
    this.stage = needsResolving(address) ? "resolving" : "connecting";
    this.#applyIdentity(address, options);
    // A playlist file's own name would stand for every entry it plays; a song's file name ("01")
    // is a poorer name than its title tag, which the engine reads (else it gives the file name).
    this.#titleFromEngine =
      options.title === undefined &&
      ((WEB_SCHEME.test(address) && !/^file:/i.test(address)) || isEntryList(address) || this.kind === "audio");
    this.#sourceFromTags = this.kind === "audio" && options.source === undefined;
    this.chapters = [];
    this.tracks = [];
    this.icyTitle = "";
    this.duration = 0;
    this.#setPosition(0);
    this.#seekHoldUntil = 0;
    this.#seekStartedAt = 0;
    this.paused = false;
    this.eof = false;
    this.#pendingSpeed = options.speed ?? null;
    this.#pendingStart = options.start ?? null;
    this.#startFromHistory = false;
    this.resumedFrom = null;
    this.#resolveTimes = [];
    this.#loadedOnce = false;

    // A list's saved place belongs to whichever entry played last, not to its first entry.
    const resume =
      !isLocalList(address) && (options.resume ?? (this.deps.resumeSetting() || options.kind === "podcast"));
    // Live-ness comes from what is being opened, not from the media it replaces.
    const live = this.kind === "radio" || this.kind === "live" || isKboxLink(address);
    if (options.start === undefined && resume && !live && !this.#noHistory) {
      const answer = await this.deps.backend
        .historyPosition(this.#historyUrl ?? address)
        .catch(() => null);
      if (!current()) return;
      this.#pendingStart = typeof answer === "number" ? answer : null;
      this.#startFromHistory = this.#pendingStart !== null;
    }
    if (options.prepare) {
      await options.prepare().catch(ignore);
      if (!current()) return;
    }
    let target = address;
    if (isKboxLink(address)) {
      try {
        target = await this.deps.backend.kboxResolve(address, false);
      } catch (error) {
        if (!current()) return;
        this.loading = false;
        this.stage = null;
        this.error = errorText(error);
        throw error;
      }
      if (!current()) return;
      this.stage = "connecting";
    }
    this.#loadSeq = seq;
    const engine = this.deps.engine;
    // Calls reach the engine in the order sent, so the load need not wait for these answers.
    engine.set("sid", "auto").catch(ignore);
    engine.set("aid", "auto").catch(ignore);
    engine.set("secondary-sid", "no").catch(ignore);
    this.#forgetAbLoop();
    try {
      await this.#load(target, current, live);
    } catch (error) {
      if (current()) this.loading = false;
      throw error;
    }
    // Not awaited: while the engine starts on the file its answer can take a frame or more, and
    // the opening is done once the load is accepted.
    if (current()) engine.set("pause", false).catch(ignore);
  }

  // Hands an address to the engine; the events held meanwhile are then matched to its entry.
  async #load(target: string, current: () => boolean, live: boolean): Promise<void> {
    const token = ++this.#loadToken;
    this.#pendingLoad = token;
    this.#loadEntry = null;
    let answer: unknown = null;
    try {
      answer = await this.deps.engine.command("loadfile", target, "replace", ...loadOptions(live));
    } finally {
      if (this.#pendingLoad === token) {
        this.#pendingLoad = 0;
        this.#loadEntry = current() ? entryOf(answer) : null;
        if (current() && listCut(answer)) for (const listener of [...this.#cutListeners]) listener();
        const held = this.#held;
        this.#held = [];
        for (const event of held) this.#loadEvent(event);
      }
    }
  }

  // The events of whatever the engine played before belong to no load of the store's.
  #forgetLoad(): void {
    this.#pendingLoad = 0;
    this.#loadEntry = null;
    this.#held = [];
  }

  adopt(address: string, options: AdoptOptions = {}): void {
    this.#saveBeforeLeaving();
    this.#forgetLoad();
    this.#loadSeq = ++this.#seq;
    this.loading = false;
    this.error = null;
    this.stage = null;
    this.#applyIdentity(address, options);
    this.#titleFromEngine = false;
    this.#sourceFromTags = false;
    this.chapters = [];
    this.icyTitle = "";
    this.eof = false;
    this.#pendingStart = null;
    this.#pendingSpeed = null;
    this.#seekHoldUntil = 0;
  }

  stop(): void {
    this.saveProgress(true);
    this.deps.engine.command("stop").catch(ignore);
    this.#forgetAbLoop();
    this.#forgetLoad();
    this.#seq++;
    this.loading = false;
    this.url = null;
    this.title = "";
    this.idle = true;
    this.stage = null;
    // The failure belonged to the address just closed; the player-only view's error card closes
    // by stopping, and would otherwise stay over the idle screen.
    this.error = null;
  }

  togglePause(): void {
    if (this.idle) return;
    if (this.eof) {
      this.seekTo(0);
      this.paused = false;
      this.deps.engine.set("pause", false).catch(ignore);
      return;
    }
    this.paused = !this.paused;
    this.#lastSyncAt = this.#clock();
    this.deps.engine.set("pause", this.paused).catch(ignore);
  }

  seekTo(seconds: number, exact = true): void {
    if (!this.seekable && !this.isLive) return;
    let target = Math.max(0, seconds);
    if (this.duration > 0) target = Math.min(target, this.duration);
    this.#setPosition(target);
    this.eof = false;
    const now = this.#clock();
    this.#seekHoldUntil = now + SEEK_HOLD_MS;
    this.#seekStartedAt = now;
    this.#seekBegun = false;
    this.deps.engine
      .commandAsync("seek", target.toFixed(3), exact ? "absolute+exact" : "absolute+keyframes")
      .catch(ignore);
  }

  seekBy(delta: number): void {
    this.seekTo(this.now() + delta);
  }

  // Resolves when the backend has the entry (or refused it), so closing can wait for it.
  saveProgress(force = false): Promise<void> {
    // An address that never loaded is no place the user watched: a failed link would stay in
    // Recently watched as a card without a picture or a real title.
    if (this.url === null || this.loading || this.#noHistory || !this.#loadedOnce) return Promise.resolve();
    if (this.idle && !force) return Promise.resolve();
    // The title, place and length shown are those of the list's current entry: the history keeps
    // the list itself.
    const list = this.#historyUrl === null && isLocalList(this.url);
    const item: HistoryItem = {
      url: this.#historyUrl ?? this.url,
      title: list ? titleFromUrl(this.url) : this.title,
      kind: this.kind,
      position: this.isLive || list ? 0 : this.timePos,
      duration: list ? 0 : this.duration,
    };
    if (this.source !== "") item.source = this.source;
    if (this.artwork !== undefined) item.artwork = this.artwork;
    if (this.extraProvider) {
      try {
        const extra = this.extraProvider();
        if (extra !== undefined) item.extra = extra;
      } catch {
        // the entry is saved without it
      }
    }
    const saved = { url: item.url, position: item.position, duration: item.duration, at: Date.now() };
    return this.deps.backend.historyUpsert(item).then(() => {
      this.lastSaved = saved;
    }, ignore);
  }

  screenshot(): Promise<unknown> {
    return this.deps.engine.commandAsync("screenshot", "video");
  }

  #set(name: string, value: EngineArg): void {
    this.deps.engine.set(name, value).catch(ignore);
  }

  setSpeed(x: number): void {
    this.speed = roundTo(clampSpeed(x), 2);
    this.#lastSyncAt = this.#clock();
    this.#set("speed", this.speed);
  }

  setVolume(v: number): void {
    this.volume = clampVolume(v);
    if (this.mute && v > 0) this.setMute(false);
    this.#set("volume", this.volume);
  }

  setMute(on: boolean): void {
    this.mute = on;
    this.#set("mute", on);
  }

  setSub(id: TrackId): void {
    this.sid = id;
    this.#set("sid", engineTrack(id));
  }

  setSecondarySub(id: TrackId): void {
    this.secondarySid = id;
    this.#set("secondary-sid", engineTrack(id));
  }

  setAudio(id: TrackId): void {
    this.aid = id;
    this.#set("aid", engineTrack(id));
  }

  setSubDelay(seconds: number): void {
    this.subDelay = roundTo(seconds, 1);
    this.#set("sub-delay", this.subDelay);
  }

  setAudioDelay(seconds: number): void {
    this.audioDelay = roundTo(seconds, 1);
    this.#set("audio-delay", this.audioDelay);
  }

  setSubSpeed(x: number): void {
    this.subSpeed = x;
    this.#set("sub-speed", x);
  }

  setSubScale(x: number): void {
    this.subScale = roundTo(clamp(x, 0.3, 3), 2);
    this.#set("sub-scale", this.subScale);
  }

  // The engine keeps its A-B points from file to file: the next file would loop the old section.
  #forgetAbLoop(): void {
    if (this.abLoopA !== null || this.abLoopB !== null) this.setAbLoop(null, null);
  }

  setAbLoop(a: number | null, b: number | null): void {
    this.abLoopA = a;
    this.abLoopB = b;
    this.#set("ab-loop-a", a ?? "no");
    this.#set("ab-loop-b", b ?? "no");
  }

  frameStep(back = false): void {
    this.deps.engine.command(back ? "frame-back-step" : "frame-step").catch(ignore);
  }

  handleEvent(event: MpvEvent): void {
    this.#askCaps();
    switch (event.type) {
      case "property-change":
        PlayerStore.#properties.get(event.name)?.(this, event.value);
        break;
      case "file-loaded":
      case "end-file":
        if (this.#pendingLoad !== 0) this.#held.push(event);
        else this.#loadEvent(event);
        break;
      case "list-cut":
        for (const listener of [...this.#cutListeners]) listener();
        break;
      case "seek":
        if (this.#seekStartedAt > 0) this.#seekBegun = true;
        break;
      case "playback-restart":
        this.#playbackRestart();
        break;
      default:
        break;
    }
  }

  #playbackRestart(): void {
    this.#lastSyncAt = this.#clock();
    // A seek asked right after a load meets the load's own restart first.
    if (this.#seekStartedAt > 0 && !this.#seekBegun) return;
    this.#seekHoldUntil = 0;
    if (this.#seekStartedAt > 0) {
      this.seekLatencyMs = Math.round(this.#clock() - this.#seekStartedAt);
      this.#seekStartedAt = 0;
    }
  }

  #timePos(value: unknown): void {
    if (this.loading) return;
    const now = this.#clock();
    if (typeof value === "number" && now >= this.#seekHoldUntil) this.#setPosition(value, now);
    if (now - this.#lastSaveAt > SAVE_EVERY_MS) {
      this.#lastSaveAt = now;
      this.saveProgress();
    }
  }

  #loadEvent(event: MpvEvent): void {
    if (event.type !== "file-loaded" && event.type !== "end-file") return;
    const id = event.playlist_entry_id;
    const mine =
      this.#loadSeq === this.#seq && (this.#loadEntry === null || typeof id !== "number" || id === this.#loadEntry);
    if (event.type === "end-file") this.#endFile(event.reason, event.error, mine);
    else void this.#fileLoaded(mine);
  }

  async #fileLoaded(mine: boolean): Promise<void> {
    this.eof = false;
    if (!mine) return;
    const seq = this.#seq;
    this.loading = false;
    this.#lastSyncAt = this.#clock(); // the position clock starts once the file has loaded
    this.stage = null;
    this.#loadedOnce = true;
    const start = this.#pendingStart;
    const speed = this.#pendingSpeed;
    const fromHistory = this.#startFromHistory;
    this.#pendingStart = null;
    this.#pendingSpeed = null;
    if (this.#titleFromEngine) {
      const url = this.url;
      this.deps.engine.get<unknown>("media-title").then((title) => {
        if (typeof title === "string" && title !== "" && this.url === url && this.#titleFromEngine)
          this.title = title;
      }, ignore);
    }
    if (this.#sourceFromTags) {
      const url = this.url;
      this.deps.engine.get<unknown>("metadata").then((tags) => {
        if (this.url === url && this.#sourceFromTags) this.source = tagSource(tags);
      }, ignore);
    }
    if (typeof start === "number" && start > 1) {
      // Exact: a keyframe seek lands on the keyframe before, seconds early on sparse keyframes.
      this.seekTo(start, true);
      if (fromHistory) this.resumedFrom = start;
    }
    if (speed !== null) await this.deps.engine.set("speed", speed).catch(ignore);
    if (this.#seq !== seq) return;
    for (const listener of [...this.#listeners]) {
      try {
        Promise.resolve(listener(seq)).catch(ignore);
      } catch {
        // one listener's failure never stops the others
      }
    }
  }

  #endFile(reason: string, error: string | undefined, mine: boolean): void {
    if ((reason === "error" || reason === "eof") && mine && this.#reresolve()) return;
    // An abandoned load's failure never lands on the open that replaced it.
    if (reason === "error" && mine) {
      this.stage = null;
      this.error = error || t("재생할 수 없는 파일이에요");
      this.loading = false;
      for (const listener of [...this.#failListeners]) {
        try {
          listener(this.error);
        } catch {
          // a listener's failure never stops the others
        }
      }
    }
    this.saveProgress(true);
  }

  #reresolve(): boolean {
    const url = this.url;
    if (url === null || !isKboxLink(url) || !this.#loadedOnce) return false;
    const now = this.#clock();
    this.#resolveTimes = this.#resolveTimes.filter((at) => now - at <= RERESOLVE_WINDOW_MS);
    if (this.#resolveTimes.length >= RERESOLVE_LIMIT) return false;
    this.#resolveTimes.push(now);
    const seq = this.#seq;
    const current = () => this.#seq === seq && this.url === url;
    this.deps.backend.kboxResolve(url, true).then(
      async (address) => {
        if (!current()) return;
        this.error = null;
        this.eof = false;
        await this.#load(address, current, true);
        await this.deps.engine.set("pause", false).catch(ignore);
      },
      (error) => {
        if (current()) this.error = errorText(error);
      },
    ).catch((error) => {
      if (current()) this.error = errorText(error);
    });
    return true;
  }
}

// Radio and live streams reconnect after a drop even without byte ranges, where the engine can
// only ask again from the start; a file never does, or a cut file would be fed from its start
// again and again. The backend takes only this per-load option.
export const LIVE_LOAD_OPTIONS = "stream-lavf-o-append=reconnect_streamed=1";

function loadOptions(live: boolean): string[] {
  return live ? [LIVE_LOAD_OPTIONS] : [];
}

// "Artist · Album" from the engine's tags (their keys' case differs by format).
function tagSource(value: unknown): string {
  if (!value || typeof value !== "object" || Array.isArray(value)) return "";
  const tags = new Map(Object.entries(value as Record<string, unknown>).map(([k, v]) => [k.toLowerCase(), v]));
  const text = (key: string) => {
    const v = tags.get(key);
    return typeof v === "string" ? v.trim() : "";
  };
  return [text("artist") || text("album_artist"), text("album")].filter(Boolean).join(" · ");
}

function icyTitleOf(value: unknown): string {
  if (!value || typeof value !== "object" || Array.isArray(value)) return "";
  const record = value as Record<string, unknown>;
  const icy = record["icy-title"] ?? record["StreamTitle"];
  return typeof icy === "string" ? icy : "";
}

async function probeCaps(engine: PlayerEngine): Promise<EngineCaps> {
  const read = (name: string) => engine.get<unknown>(name).then((v) => ({ ok: true, v }), () => ({ ok: false, v: null }));
  const [crop, border, deint, commands] = await Promise.all([
    read("option-info/video-crop"),
    read("option-info/sub-border-style"),
    read("option-info/deinterlace"),
    read("command-list"),
  ]);
  const choices = (deint.v as { choices?: unknown } | null)?.choices;
  const list = Array.isArray(commands.v) ? (commands.v as Array<{ name?: string; args?: Array<{ name?: string }> }>) : [];
  const afCommand = list.find((entry) => entry.name === "af-command");
  const args = afCommand?.args ?? [];
  return {
    videoCrop: crop.ok,
    subBorderStyle: border.ok,
    deinterlaceAuto: Array.isArray(choices) && choices.includes("auto"),
    afCommandTarget: args.length >= 4 || args.some((arg) => arg.name === "target"),
  };
}

export const OBSERVED = PlayerStore.observed;

export const player = new PlayerStore({
  engine: EngineApi,
  backend: {
    historyPosition: (url) => BackendApi.history.position(url),
    historyUpsert: (item) => BackendApi.history.upsert(item),
    kboxResolve: (url, fresh) => BackendApi.kbox.resolve(url, fresh),
  },
  inShell,
  clock: clockNow,
  resumeSetting: () => settings.value.resume !== false,
});
