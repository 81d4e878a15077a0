// Preparing dropped and picked paths, the watch status of history entries, the episode to
// continue, the next file of a folder and the countdown to it.
import { BackendApi } from "../api/backend";
import type { HistoryEntry, LibraryFile } from "../api/types";
import { t } from "../i18n/i18n.svelte";
import { classifyPaths } from "../media/extensions";
import { isLocalAddress, pathKey } from "../paths";
import { osd as osdStore, type Osd } from "../services/osd.svelte";
import { toasts as toastsStore, type Toasts } from "../services/toasts.svelte";
import { settings as settingsStore } from "../stores/settings.svelte";
import { titleFromUrl } from "./address";
import { player as playerStore, type PlayerStore } from "./player.svelte";
import { clockNow } from "./now";

export { folderOf, pathKey } from "../paths";

export type WatchState = "done" | "partial" | "new";

export interface WatchStatus {
  status: WatchState;
  position: number;
  duration: number;
  updatedAt: number;
}

// Watched to the end: the list's mark and the card's line follow this one rule.
export const isWatched = (position: number, duration: number): boolean =>
  duration > 0 && (duration - position <= 15 || position >= duration * 0.95);

export function watchStatus(entry: Pick<HistoryEntry, "position" | "duration" | "updatedAt"> | null | undefined): WatchStatus {
  if (!entry) return { status: "new", position: 0, duration: 0, updatedAt: 0 };
  const { position, duration, updatedAt } = entry;
  const done = isWatched(position, duration);
  return { status: done ? "done" : position > 5 ? "partial" : "new", position, duration, updatedAt };
}

export interface ContinuePoint {
  index: number;
  kind: "resume" | "next";
  position: number;
}

export function continueAt(list: readonly WatchStatus[]): ContinuePoint | null {
  let newest = -1;
  list.forEach((s, i) => {
    if (s.updatedAt > 0 && (newest < 0 || s.updatedAt > (list[newest]?.updatedAt ?? 0))) newest = i;
  });
  if (newest < 0) return null;
  const at = list[newest]!;
  if (at.status === "partial") return { index: newest, kind: "resume", position: at.position };
  for (let i = newest + 1; i < list.length; i++) {
    const s = list[i]!;
    if (s.status !== "done") return { index: i, kind: "next", position: s.status === "partial" ? s.position : 0 };
  }
  return null;
}

export interface FolderDeps {
  player: PlayerStore;
  scan: (folder: string) => Promise<LibraryFile[]>;
  lookup: (urls: string[]) => Promise<Array<HistoryEntry | null>>;
  next: (path: string) => Promise<string | null>;
  previous: (path: string) => Promise<string | null>;
  addSubtitles: (paths: readonly string[]) => Promise<unknown>;
  toasts: Toasts;
  osd: Osd;
  resumeSetting: () => boolean;
  autoplayNext: () => boolean;
  autoplayDelay: () => unknown;
  clock: () => number;
}

const videoPlaying = (p: PlayerStore) => p.url !== null && !p.idle && p.error === null && p.kind === "video";

export async function prepareOpenWith(deps: FolderDeps, paths: readonly string[]): Promise<string[]> {
  const { media, subtitles, other } = classifyPaths(paths);
  if (subtitles.length > 0 && media.length === 0 && other.length === 0) {
    if (videoPlaying(deps.player)) await deps.addSubtitles(subtitles);
    else deps.toasts.show(t("자막 파일은 영상을 재생하는 중에 끌어다 놓아 주세요"));
    return [];
  }
  if (other.length === 0) return media;
  const mediaSet = new Set(media);
  const otherSet = new Set(other);
  const result: string[] = [];
  for (const path of paths) {
    if (mediaSet.has(path)) result.push(path);
    else if (otherSet.has(path)) {
      try {
        const listing = await deps.scan(path);
        result.push(...listing.map((file) => file.path));
      } catch {
        result.push(path);
      }
    }
  }
  if (result.length === 0) {
    deps.toasts.show(t("이 폴더에는 재생할 수 있는 파일이 없어요"));
    return result;
  }
  if (paths.length !== 1 || other.length !== 1 || result.length <= 1) return result;
  let entries: Array<HistoryEntry | null>;
  try {
    entries = await deps.lookup(result);
  } catch {
    return result;
  }
  const point = continueAt(result.map((_, i) => watchStatus(entries[i] ?? null)));
  if (!point || point.index <= 0) return result;
  const name = titleFromUrl(result[point.index] ?? "");
  deps.toasts.show(
    point.kind === "resume" && deps.resumeSetting()
      ? t("{name} · 보던 곳부터 이어서 봐요", { name })
      : t("{name}부터 이어서 봐요", { name }),
  );
  return result.slice(point.index);
}

export async function folderStepWith(
  deps: FolderDeps,
  direction: "next" | "previous",
  open: (path: string) => Promise<void>,
): Promise<void> {
  const url = deps.player.url;
  if (!url || !isLocalAddress(url)) return;
  const ask = direction === "next" ? deps.next : deps.previous;
  const path = await ask(url).catch(() => null);
  if (!path) {
    deps.osd.show("info", direction === "next" ? t("마지막 파일이에요") : t("첫 번째 파일이에요"));
    return;
  }
  deps.osd.show("info", titleFromUrl(path));
  await open(path);
}

const atEnd = (p: PlayerStore) => p.eof;

export class AutoNext {
  nextPath = $state<string | null>(null);
  nextTitle = $state("");
  delayMs = $state(0);
  startedAt = $state(0);
  ended = $state(false);
  #handled: string | null = null;
  #timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly deps: FolderDeps) {}

  async handleEnd(open: (path: string) => unknown): Promise<void> {
    const { player } = this.deps;
    const url = player.url;
    if (!url || url === this.#handled) return;
    this.#handled = url;
    if (!this.deps.autoplayNext() || !isLocalAddress(url) || player.kind !== "video") {
      this.ended = true;
      return;
    }
    const next = await this.deps.next(url).catch(() => null);
    if (player.url !== url || !atEnd(player)) return;
    if (!next) {
      this.ended = true;
      return;
    }
    const setting = this.deps.autoplayDelay();
    const delay =
      typeof setting === "number" && Number.isFinite(setting) ? Math.min(60, Math.max(0, setting)) * 1000 : 5000;
    if (delay === 0) {
      void open(next);
      return;
    }
    this.nextPath = next;
    this.nextTitle = titleFromUrl(next);
    this.delayMs = delay;
    this.startedAt = this.deps.clock();
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = undefined;
      if (player.url !== url || !atEnd(player)) {
        this.nextPath = null;
        return;
      }
      const path = this.nextPath;
      if (path) void open(path);
    }, delay);
  }

  cancel(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.nextPath = null;
    this.ended = true;
  }

  reset(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.nextPath = null;
    this.nextTitle = "";
    this.ended = false;
    this.#handled = null;
  }
}

export function folderItems(scan: readonly LibraryFile[], current: string | null): { items: LibraryFile[]; current: number } {
  const key = current ? pathKey(current) : null;
  const own = key === null ? undefined : scan.find((file) => pathKey(file.path) === key);
  const kind = own?.kind ?? "video";
  // The scan's own (natural) order, the one the backend's next and previous file follow.
  const items = scan.filter((file) => kind === "audio" || file.kind === "video" || file === own);
  return { items, current: key === null ? -1 : items.findIndex((file) => pathKey(file.path) === key) };
}

export function recentVideos(
  history: readonly HistoryEntry[],
  current: string | null,
  listed: readonly { path: string }[],
  limit = 8,
): HistoryEntry[] {
  const skip = new Set(listed.map((item) => pathKey(item.path)));
  if (current) skip.add(pathKey(current));
  return history
    .filter((entry) => entry.kind === "video" && !skip.has(pathKey(entry.url)))
    .sort((a, b) => b.updatedAt - a.updatedAt)
    .slice(0, limit);
}

export function listNav(index: number, count: number, key: string, fallback = 0): number {
  if (count <= 0) return -1;
  const last = count - 1;
  if (index < 0 || index > last) return key === "End" ? last : Math.min(last, Math.max(0, fallback));
  switch (key) {
    case "ArrowDown":
      return index === last ? 0 : index + 1;
    case "ArrowUp":
      return index === 0 ? last : index - 1;
    case "Home":
      return 0;
    case "End":
      return last;
    default:
      return index;
  }
}


export const folderDeps: FolderDeps = {
  player: playerStore,
  scan: (folder) => BackendApi.library.scan(folder),
  lookup: (urls) => BackendApi.history.lookup(urls),
  next: (path) => BackendApi.library.next(path),
  previous: (path) => BackendApi.library.previous(path),
  // Loaded at the first drop: the subtitle code is the player's, not the first screen's.
  addSubtitles: (paths) => import("./subtitles.svelte").then(({ subtitles }) => subtitles.addDropped(paths)),
  toasts: toastsStore,
  osd: osdStore,
  resumeSetting: () => settingsStore.value.resume !== false,
  autoplayNext: () => settingsStore.value.autoplayNext !== false,
  autoplayDelay: () => settingsStore.value.autoplayDelay,
  clock: clockNow,
};

export const autoNext = new AutoNext(folderDeps);
export const prepareOpen = (paths: readonly string[]) => prepareOpenWith(folderDeps, paths);
export const folderStep = (direction: "next" | "previous", open: (path: string) => Promise<void>) =>
  folderStepWith(folderDeps, direction, open);
