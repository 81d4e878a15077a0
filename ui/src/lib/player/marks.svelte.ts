// Two memories kept by the backend and edited here: the bookmarks of one file, and where the
// opening of a folder's episodes ends and how long their ending runs.
import { untrack } from "svelte";
import { BackendApi, EngineApi, inShell } from "../api/backend";
import type { Bookmark, FolderSkip } from "../api/types";
import { clockTime } from "../format";
import { t } from "../i18n/i18n.svelte";
import { folderOf, isLocalAddress } from "../paths";
import { osd as osdStore, type Osd } from "../services/osd.svelte";
import { player as playerStore, type PlayerStore } from "./player.svelte";

export interface MarksBackend {
  bookmarks(path: string): Promise<Bookmark[]>;
  setBookmarks(path: string, list: Bookmark[]): Promise<Bookmark[]>;
  folderSkip(folder: string): Promise<FolderSkip | null>;
  setFolderSkip(folder: string, skip: FolderSkip | null): Promise<FolderSkip | null>;
  subText(): Promise<unknown>;
}

export interface MarksDeps {
  player: PlayerStore;
  osd: Osd;
  backend: MarksBackend;
  inShell: boolean;
  clock: () => number;
}

// Distances are compared in whole tenths of a second: 0.7 − 0.2 is 0.49999… in floating point.
export const tenths = (seconds: number) => Math.round(seconds * 10);
const roundTenth = (seconds: number) => tenths(seconds) / 10;
const NAME_FROM_SUBS = 60;
const NAME_MAX = 120;
// The most bookmarks the backend keeps for one file; a longer list comes only from an edited or
// imported marks file, and the next change keeps this many.
export const BOOKMARK_CAP = 200;

// The bookmark times a bar of `width` px draws: a mark closer than `gap` px to the last drawn one
// is merged into it, so a bar never holds more marks than it has room for.
export function mergedMarks(times: readonly number[], duration: number, width: number, gap: number): number[] {
  if (!(duration > 0) || !(width > 0)) return [];
  const sorted = times.filter((time) => time >= 0 && time < duration).sort((a, b) => a - b);
  const drawn: number[] = [];
  let lastX = -Infinity;
  for (const time of sorted) {
    const x = (time / duration) * width;
    if (x - lastX < gap) continue;
    drawn.push(time);
    lastX = x;
  }
  return drawn;
}

export function bookmarkName(subText: unknown): string {
  if (typeof subText !== "string") return "";
  return [...subText.replace(/\s+/g, " ").trim()].slice(0, NAME_FROM_SUBS).join("");
}

export class Bookmarks {
  list = $state.raw<Bookmark[]>([]);
  #key: string | null = null;
  #changes = 0;

  constructor(private readonly d: MarksDeps) {}

  get available(): boolean {
    const p = this.d.player;
    return !p.idle && !p.isLive && this.#keyOf() !== null;
  }

  // Only local files: case-folded keys would merge distinct online addresses.
  #keyOf(): string | null {
    const p = this.d.player;
    const key = p.isLive ? null : p.historyKey;
    return key !== null && isLocalAddress(key) ? key : null;
  }

  async load(): Promise<void> {
    const key = this.#keyOf();
    this.#key = key;
    const changes = this.#changes;
    if (key === null || !this.d.inShell) {
      this.list = [];
      return;
    }
    const answer = await this.d.backend.bookmarks(key).catch(() => [] as Bookmark[]);
    if (this.#key === key && this.#changes === changes) this.list = Array.isArray(answer) ? answer : [];
  }

  reset(): void {
    this.list = [];
  }

  #save(next: Bookmark[]): void {
    const key = this.#key;
    if (key === null) return;
    const changes = ++this.#changes;
    this.list = next;
    if (!this.d.inShell) return;
    this.d.backend.setBookmarks(key, next).then(
      (stored) => {
        if (this.#key === key && this.#changes === changes && Array.isArray(stored)) this.list = stored;
      },
      () => {},
    );
  }

  async add(time: number = this.d.player.now()): Promise<void> {
    if (!this.available) return;
    const at = roundTenth(time);
    if (this.list.some((b) => Math.abs(tenths(b.time) - tenths(at)) < 5)) {
      this.d.osd.show("info", t("여기에는 이미 책갈피가 있어요"));
      return;
    }
    const name = bookmarkName(await this.d.backend.subText().catch(() => ""));
    const dropped = this.list.length + 1 - BOOKMARK_CAP;
    this.#save([...this.list, { time: at, name, created: this.d.clock() }]);
    if (dropped > 0) this.d.osd.show("info", t("책갈피는 {max}개까지 남아서 {n}개를 뺐어요", { max: BOOKMARK_CAP, n: dropped }), 4000);
    else this.d.osd.show("info", t("책갈피 · {time}", { time: clockTime(at) }), 1400);
  }

  remove(bookmark: Bookmark): void {
    this.#save(this.list.filter((b) => b !== bookmark));
  }

  rename(bookmark: Bookmark, name: string): void {
    const trimmed = [...name.trim()].slice(0, NAME_MAX).join("");
    this.#save(this.list.map((b) => (b === bookmark ? { ...b, name: trimmed } : b)));
  }

  clear(): void {
    this.#save([]);
  }

  jump(bookmark: Bookmark): void {
    this.d.player.seekTo(bookmark.time, true);
    const time = clockTime(bookmark.time);
    this.d.osd.show("seek", bookmark.name ? `${time} · ${bookmark.name}` : time, 1200);
  }

  step(direction: 1 | -1): void {
    const now = tenths(this.d.player.now());
    const found =
      direction > 0
        ? this.list.find((b) => tenths(b.time) > now + 5)
        : [...this.list].reverse().find((b) => tenths(b.time) < now - 15);
    if (found) {
      this.jump(found);
      return;
    }
    if (this.list.length === 0) this.d.osd.show("info", t("책갈피가 없어요 · B로 추가"));
    else this.d.osd.show("info", direction > 0 ? t("다음 책갈피가 없어요") : t("이전 책갈피가 없어요"));
  }

  label(bookmark: Bookmark, index: number): string {
    return bookmark.name || t("책갈피 {n}", { n: index + 1 });
  }
}

export type SkipKind = "intro" | "outro";
export type MarkKind = "introStart" | "introEnd" | "outroStart";

const EMPTY_PREFS: FolderSkip = { introStart: null, introEnd: null, outroLen: null, auto: false };

export function outroStart(prefs: FolderSkip | null, duration: number): number | null {
  const len = prefs?.outroLen;
  if (typeof len !== "number" || !(len > 0) || !(duration > 0) || !(len < duration - 1)) return null;
  return duration - len;
}

export function currentPart(prefs: FolderSkip | null, time: number, duration: number): SkipKind | null {
  if (!prefs) return null;
  const end = prefs.introEnd;
  if (typeof end === "number" && time >= (prefs.introStart ?? 0) && time < end - 1) return "intro";
  const outro = outroStart(prefs, duration);
  if (outro !== null && time >= outro && time < duration - 1) return "outro";
  return null;
}

export interface SkipRanges {
  intro: [number, number] | null;
  outro: [number, number] | null;
}

export class SeriesSkip {
  folder = $state<string | null>(null);
  prefs = $state.raw<FolderSkip | null>(null);
  offer = $state<SkipKind | null>(null);
  #handled = new Set<SkipKind>();

  constructor(private readonly d: MarksDeps) {}

  async load(): Promise<void> {
    this.#handled = new Set();
    this.offer = null;
    const p = this.d.player;
    const folder = p.kind === "video" && p.url !== null && isLocalAddress(p.url) ? folderOf(p.url) : null;
    this.folder = folder;
    this.prefs = null;
    if (folder === null || !this.d.inShell) return;
    const answer = await this.d.backend.folderSkip(folder).catch(() => null);
    if (this.folder === folder) this.prefs = answer ?? null;
  }

  reset(): void {
    this.offer = null;
  }

  tick(time: number): void {
    const p = this.d.player;
    if (!this.prefs || p.loading) return;
    const part = currentPart(this.prefs, time, p.duration);
    if (part === null || this.#handled.has(part)) {
      if (this.offer !== null && this.offer !== part) this.offer = null;
      return;
    }
    if (this.prefs.auto && !p.paused) this.skip(part, true);
    else this.offer = part;
  }

  skip(kind: SkipKind | null = this.offer, automatic = false): void {
    const prefs = this.prefs;
    if (kind === null || !prefs) return;
    this.#handled.add(kind);
    this.offer = null;
    const p = this.d.player;
    if (kind === "intro") {
      if (typeof prefs.introEnd !== "number") return;
      p.seekTo(prefs.introEnd, true);
      this.d.osd.show("info", automatic ? t("오프닝을 건너뛰었어요") : t("오프닝 건너뜀"), 1400);
    } else {
      p.seekTo(Math.max(0, p.duration - 0.3), true);
      this.d.osd.show("info", automatic ? t("엔딩을 건너뛰었어요") : t("엔딩 건너뜀"), 1400);
    }
  }

  dismiss(): void {
    if (this.offer !== null) this.#handled.add(this.offer);
    this.offer = null;
  }

  mark(kind: MarkKind): void {
    if (this.folder === null) return;
    const p = this.d.player;
    const time = p.now();
    const at = roundTenth(time);
    const next: FolderSkip = { ...EMPTY_PREFS, ...(this.prefs ?? {}) };
    let message: string;
    if (kind === "introStart") {
      next.introStart = at;
      if (typeof next.introEnd === "number" && next.introEnd <= at) next.introEnd = null;
      message = t("오프닝 시작 · {time}", { time: clockTime(at) });
    } else if (kind === "introEnd") {
      next.introEnd = at;
      if (typeof next.introStart === "number" && next.introStart >= at) next.introStart = null;
      message = t("오프닝 끝 · {time} · 이 폴더의 다른 화에도 적용돼요", { time: clockTime(at) });
    } else {
      if (!(p.duration > 0)) return;
      next.outroLen = roundTenth(p.duration - time);
      message = t("엔딩 시작 · 끝나기 {time} 전 · 이 폴더의 다른 화에도 적용돼요", {
        time: clockTime(p.duration - time),
      });
    }
    this.#save(next);
    this.#handled.add(kind === "outroStart" ? "outro" : "intro");
    this.d.osd.show("info", message, 2200);
  }

  setAuto(on: boolean): void {
    if (!this.prefs) return;
    this.#save({ ...this.prefs, auto: on });
    this.d.osd.show("info", on ? t("오프닝 · 엔딩을 자동으로 건너뛰어요") : t("오프닝 · 엔딩 건너뛰기 단추를 보여 줘요"));
  }

  clear(): void {
    this.#save(null);
    this.offer = null;
    this.d.osd.show("info", t("이 폴더의 오프닝 · 엔딩 설정을 지웠어요"));
  }

  ranges(duration: number): SkipRanges {
    const prefs = this.prefs;
    const intro: [number, number] | null =
      prefs && typeof prefs.introEnd === "number" ? [prefs.introStart ?? 0, prefs.introEnd] : null;
    const start = outroStart(prefs, duration);
    return { intro, outro: start === null ? null : [start, duration] };
  }

  #save(next: FolderSkip | null): void {
    const folder = this.folder;
    if (folder === null) return;
    this.prefs = next;
    if (!this.d.inShell) return;
    this.d.backend.setFolderSkip(folder, next).then(
      (stored) => {
        if (this.folder === folder) this.prefs = stored ?? next;
      },
      () => {
        if (this.folder === folder) this.prefs = next;
      },
    );
  }
}

const marksDeps: MarksDeps = {
  player: playerStore,
  osd: osdStore,
  backend: {
    bookmarks: (path) => BackendApi.marks.bookmarks(path),
    setBookmarks: (path, list) => BackendApi.marks.setBookmarks(path, list),
    folderSkip: (folder) => BackendApi.marks.folderSkip(folder),
    setFolderSkip: (folder, skip) => BackendApi.marks.setFolderSkip(folder, skip),
    subText: () => EngineApi.get("sub-text"),
  },
  inShell,
  clock: () => Date.now(),
};

export const bookmarks = new Bookmarks(marksDeps);
export const seriesSkip = new SeriesSkip(marksDeps);

// Follows the open file: loads after each load, ticks on position reports, empties when idle.
export function installMarksWith(
  player: PlayerStore,
  marks: { bookmarks: Bookmarks; seriesSkip: SeriesSkip },
  enabled: boolean,
): () => void {
  if (!enabled) return () => {};
  const loadBoth = () => {
    void marks.bookmarks.load();
    void marks.seriesSkip.load();
  };
  const stopLoads = player.onFileLoaded(loadBoth);
  if (player.url !== null && !player.idle && !player.loading) loadBoth();
  const stopEffects = $effect.root(() => {
    $effect(() => {
      const time = player.timePos;
      // Only a new position report ticks: what the check reads itself must not run it again.
      if (marks.seriesSkip.prefs) untrack(() => marks.seriesSkip.tick(time));
    });
    $effect(() => {
      if (player.idle)
        untrack(() => {
          marks.bookmarks.reset();
          marks.seriesSkip.reset();
        });
    });
  });
  return () => {
    stopLoads();
    stopEffects();
  };
}

export const installMarks = () => installMarksWith(playerStore, { bookmarks, seriesSkip }, inShell);
