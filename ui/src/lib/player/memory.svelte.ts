// What a video keeps in its history entry: tracks, code page, delays, speed and picture, given
// back when it is opened again.
import { BackendApi } from "../api/backend";
import type { HistoryEntry } from "../api/types";
import { t } from "../i18n/i18n.svelte";
import { lastSegment } from "../paths";
import { osd as osdStore, type Osd } from "../services/osd.svelte";
import { inSpeedRange, roundTo } from "./numbers";
import { player as playerStore, type PlayerEngine, type PlayerStore, type Track, type TrackId } from "./player.svelte";
import { isCodepage, subtitles as subtitlesStore, type Subtitles } from "./subtitles.svelte";
import { sanitizeVideo, videoAdjust as videoAdjustStore, videoDifference, type VideoAdjust, type VideoRecord } from "./videoAdjust.svelte";
import { EngineApi } from "../api/backend";

export interface TrackDescriptor {
  nth: number;
  lang?: string;
  title?: string;
  codec?: string;
  ext?: string;
}

export interface FileMemoryRecord {
  sub?: "off" | TrackDescriptor;
  sub2?: TrackDescriptor;
  cp?: string;
  audio?: TrackDescriptor;
  subDelay?: number;
  audioDelay?: number;
  speed?: number;
  video?: Partial<VideoRecord>;
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const text = (v: unknown, max: number) => (typeof v === "string" && v.length <= max ? v : undefined);

export function sanitizeDescriptor(input: unknown): TrackDescriptor | null {
  if (!isRecord(input)) return null;
  const nth = typeof input.nth === "number" && Number.isFinite(input.nth) && input.nth >= 0 && input.nth < 1000 ? Math.floor(input.nth) : 0;
  const out: TrackDescriptor = { nth };
  const lang = text(input.lang, 16);
  const title = text(input.title, 300);
  const codec = text(input.codec, 40);
  const ext = text(input.ext, 1024);
  if (lang !== undefined) out.lang = lang;
  if (title !== undefined) out.title = title;
  if (codec !== undefined) out.codec = codec;
  if (ext !== undefined) out.ext = ext;
  return out;
}

const delay = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && Math.abs(v) <= 600 ? roundTo(v, 1) : undefined);

export function sanitizeMemory(input: unknown): FileMemoryRecord | null {
  if (!isRecord(input)) return null;
  const out: FileMemoryRecord = {};
  if (input.sub === "off") out.sub = "off";
  else {
    const sub = sanitizeDescriptor(input.sub);
    if (sub) out.sub = sub;
  }
  const sub2 = sanitizeDescriptor(input.sub2);
  if (sub2) out.sub2 = sub2;
  const audio = sanitizeDescriptor(input.audio);
  if (audio) out.audio = audio;
  if (isCodepage(input.cp) && input.cp !== "auto") out.cp = input.cp;
  const subDelay = delay(input.subDelay);
  if (subDelay !== undefined) out.subDelay = subDelay;
  const audioDelay = delay(input.audioDelay);
  if (audioDelay !== undefined) out.audioDelay = audioDelay;
  if (typeof input.speed === "number" && Number.isFinite(input.speed) && inSpeedRange(input.speed))
    out.speed = input.speed;
  if (input.video !== undefined) {
    const video = videoDifference(sanitizeVideo(input.video));
    if (Object.keys(video).length > 0) out.video = video;
  }
  return Object.keys(out).length > 0 ? out : null;
}

const same = (a: string | undefined, b: string | undefined) => !!a && !!b && a.toLowerCase() === b.toLowerCase();

// The track of one type that a descriptor names, or none.
export function matchTrack(descriptor: TrackDescriptor, tracks: readonly Track[]): Track | null {
  if (descriptor.ext) {
    const exact = tracks.find((t) => t["external-filename"] !== undefined && t["external-filename"] === descriptor.ext);
    if (exact) return exact;
    const name = lastSegment(descriptor.ext);
    return tracks.find((t) => t["external-filename"] && lastSegment(t["external-filename"]) === name) ?? null;
  }
  let best: Track | null = null;
  let bestScore = -1;
  tracks.forEach((track, index) => {
    const lang = same(track.lang, descriptor.lang);
    const title = same(track.title, descriptor.title);
    const codec = same(track.codec, descriptor.codec);
    const takes = lang || title || (!descriptor.lang && !descriptor.title && index === descriptor.nth && codec);
    if (!takes) return;
    const score =
      (lang ? 4 : 0) + (title ? 3 : 0) + (codec ? 1 : 0) + (index === descriptor.nth ? 1 : 0) +
      (Boolean(track.external) === Boolean(descriptor.ext) ? 1 : 0);
    if (score > bestScore) {
      best = track;
      bestScore = score;
    }
  });
  return best;
}

export function describeTrack(track: Track, ofType: readonly Track[]): TrackDescriptor {
  const out: TrackDescriptor = { nth: Math.max(0, ofType.indexOf(track)) };
  if (track.lang) out.lang = track.lang;
  if (track.title) out.title = track.title;
  if (track.codec) out.codec = track.codec;
  if (track.external && track["external-filename"]) out.ext = track["external-filename"];
  return out;
}

const ignore = () => {};

export interface MemoryDeps {
  engine: PlayerEngine;
  player: PlayerStore;
  historyGet: (url: string) => Promise<HistoryEntry | null>;
  subtitles: Subtitles;
  videoAdjust: VideoAdjust;
  osd: Osd;
}

export class FileMemory {
  #appliedSeq = -1;
  #applied: FileMemoryRecord | null = null;
  #engineSub: TrackId = false;
  #engineAudio: TrackId = false;

  constructor(private readonly deps: MemoryDeps) {}

  #uninstall: (() => void) | null = null;

  // Once: a second install gives the first one's disposer.
  install(): () => void {
    if (this.#uninstall) return this.#uninstall;
    const { player } = this.deps;
    player.extraProvider = () => this.provide();
    const stop = player.onFileLoaded((seq) => this.onLoad(seq));
    this.#uninstall = () => {
      stop();
      if (player.extraProvider) player.extraProvider = undefined;
      this.#uninstall = null;
    };
    return this.#uninstall;
  }

  provide(): { fm: FileMemoryRecord | null } | undefined {
    const { player } = this.deps;
    if (this.#appliedSeq !== player.openSeq || player.loading || player.kind !== "video") return undefined;
    return { fm: this.build() };
  }

  build(): FileMemoryRecord | null {
    const { player, subtitles, videoAdjust } = this.deps;
    const out: FileMemoryRecord = {};
    const subs = player.subTracks;
    const audios = player.audioTracks;
    const find = (list: readonly Track[], id: TrackId) => (id === false ? undefined : list.find((t) => t.id === id));
    if (this.#applied?.sub !== undefined || player.sid !== this.#engineSub) {
      const track = find(subs, player.sid);
      if (player.sid === false) out.sub = "off";
      else if (track) out.sub = describeTrack(track, subs);
    }
    const second = find(subs, player.secondarySid);
    if (second) out.sub2 = describeTrack(second, subs);
    if (subtitles.codepage.codepage !== "auto") out.cp = subtitles.codepage.codepage;
    if (this.#applied?.audio !== undefined || player.aid !== this.#engineAudio) {
      const track = find(audios, player.aid);
      if (track) out.audio = describeTrack(track, audios);
    }
    if (Math.abs(player.subDelay) >= 0.05) out.subDelay = roundTo(player.subDelay, 1);
    if (Math.abs(player.audioDelay) >= 0.05) out.audioDelay = roundTo(player.audioDelay, 1);
    if (Math.abs(player.speed - 1) > 0.001) out.speed = player.speed;
    const video = videoDifference(videoAdjust.v);
    if (Object.keys(video).length > 0) out.video = video;
    return Object.keys(out).length > 0 ? out : null;
  }

  async onLoad(seq: number): Promise<void> {
    const { player, subtitles, videoAdjust, historyGet } = this.deps;
    this.#appliedSeq = -1;
    this.#applied = null;
    const key = player.kind === "video" ? player.historyKey : null;
    // Asked at once: the code page reset can wait long on a busy engine.
    const reading = key ? historyGet(key).catch(() => null) : Promise.resolve(null);
    await subtitles.codepage.resetForNewFile();
    subtitles.resetSubSpeed();
    if (player.kind !== "video") {
      if (!videoAdjust.isDefault) await videoAdjust.load(null);
      return;
    }
    const entry = await reading;
    if (player.openSeq !== seq) return;
    const extra = entry?.extra;
    await this.apply(seq, sanitizeMemory(isRecord(extra) ? extra.fm : null));
  }

  #applyTimings(m: FileMemoryRecord): void {
    const { player } = this.deps;
    const subDelay = m.subDelay ?? 0;
    if (subDelay !== player.subDelay) player.setSubDelay(subDelay);
    const audioDelay = m.audioDelay ?? 0;
    if (audioDelay !== player.audioDelay) player.setAudioDelay(audioDelay);
    if (m.speed !== undefined && Math.abs(m.speed - player.speed) > 0.001) player.setSpeed(m.speed);
  }

  async #tracks(): Promise<Track[]> {
    const list = await this.deps.engine.get<unknown>("track-list").catch(() => null);
    return Array.isArray(list) ? (list as Track[]) : this.deps.player.tracks;
  }

  async apply(seq: number, memory: FileMemoryRecord | null): Promise<void> {
    const { player, engine, subtitles, videoAdjust, osd } = this.deps;
    const m = memory ?? {};
    // The delays and the speed need no track: set before the track work, whose engine answers
    // can take seconds on a busy machine.
    this.#applyTimings(m);
    const tracks = await this.#tracks();
    if (player.openSeq !== seq) return;
    const subs = tracks.filter((t) => t.type === "sub");
    const audios = tracks.filter((t) => t.type === "audio");
    this.#engineSub = subs.find((t) => t.selected)?.id ?? false;
    this.#engineAudio = audios.find((t) => t.selected)?.id ?? false;
    if (m.cp) await subtitles.codepage.setCodepage(m.cp, false);
    if (m.sub === "off") player.setSub(false);
    else if (m.sub) {
      const match = matchTrack(m.sub, subs);
      if (match) player.setSub(match.id);
      else if (m.sub.ext) await engine.command("sub-add", m.sub.ext, "select").catch(ignore);
    }
    if (m.sub2) {
      const fresh = (await this.#tracks()).filter((t) => t.type === "sub");
      const match = matchTrack(m.sub2, fresh.length > 0 ? fresh : subs);
      if (match && match.id !== player.sid) player.setSecondarySub(match.id);
    }
    if (m.audio) {
      const match = matchTrack(m.audio, audios);
      if (match) player.setAudio(match.id);
    }
    await videoAdjust.load(m.video ?? null);
    if (player.openSeq !== seq) return;
    if (m.subDelay || m.audioDelay || m.speed !== undefined || m.video)
      osd.show("info", t("이 파일의 지난 설정을 적용했어요"), 1600);
    this.#applied = memory;
    this.#appliedSeq = seq;
  }
}

export const fileMemory = new FileMemory({
  engine: EngineApi,
  player: playerStore,
  historyGet: (url) => BackendApi.history.get(url),
  subtitles: subtitlesStore,
  videoAdjust: videoAdjustStore,
  osd: osdStore,
});
