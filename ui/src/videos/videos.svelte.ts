// The videos screen's state: the current folder's listing, the watch status of its videos, the
// continue bar and the list as sorted and searched.
import { BackendApi, inShell } from "../lib/api/backend";
import type { HistoryEntry, LibraryFile } from "../lib/api/types";
import { OUTSIDE_SHELL } from "../lib/hub/resource.svelte";
import { continueAt, watchStatus, type WatchStatus } from "../lib/player/folder.svelte";
import { searchIndexOf } from "../lib/search/fuzzy";
import type { SearchSource } from "../lib/search/searched.svelte";

export type SortKey = "name" | "modified" | "size";
export type ListStatus = "idle" | "loading" | "ready" | "error";

// Digit runs by value, case and accents ignored: Ep 2 before Ep 10. Made at the first sort:
// a collator loads the collation tables, which the screen's preload need not hold.
let names: Intl.Collator | null = null;
export const compareNames = (a: string, b: string) =>
  (names ??= new Intl.Collator("ko", { numeric: true, sensitivity: "base" })).compare(a, b);

export function currentFolder(folders: readonly string[], chosen: string | null): string | null {
  if (chosen !== null && folders.includes(chosen)) return chosen;
  return folders[0] ?? null;
}

export function sortEntries(entries: readonly LibraryFile[], sort: SortKey): LibraryFile[] {
  const list = [...entries];
  if (sort === "name") return list.sort((a, b) => compareNames(a.name, b.name));
  if (sort === "size") return list.sort((a, b) => b.size - a.size);
  return list.sort((a, b) => b.modified - a.modified);
}

const entryTexts = (e: LibraryFile) => [e.name];

// A folder's listing in the chosen order with its search texts, for the search box to narrow.
export function entrySource(entries: readonly LibraryFile[], sort: SortKey): SearchSource<LibraryFile> {
  return { index: searchIndexOf(entries, entryTexts), order: sortEntries(entries, sort) };
}

export function shownEntries(entries: readonly LibraryFile[], filter: string, sort: SortKey): readonly LibraryFile[] {
  const { index, order } = entrySource(entries, sort);
  return filter.trim() === "" ? order : order.filter(index.matcher(filter.trim()));
}

export interface ContinueBar {
  kind: "resume" | "next";
  entry: LibraryFile;
  position: number;
  done: number;
  total: number;
}

export function continueBar(entries: readonly LibraryFile[], watch: ReadonlyMap<string, WatchStatus>): ContinueBar | null {
  const videos = entries.filter((e) => e.kind === "video").sort((a, b) => compareNames(a.name, b.name));
  const statuses = videos.map((e) => watch.get(e.path) ?? watchStatus(null));
  const point = continueAt(statuses);
  const entry = point ? videos[point.index] : undefined;
  if (!point || !entry) return null;
  return {
    kind: point.kind,
    entry,
    position: point.position,
    done: statuses.filter((s) => s.status === "done").length,
    total: videos.length,
  };
}

export const RECENT_CARDS = 6;

export function recentlyWatched(history: readonly HistoryEntry[]): HistoryEntry[] {
  return history
    .filter((e) => e.kind === "video")
    .sort((a, b) => b.updatedAt - a.updatedAt)
    .slice(0, RECENT_CARDS);
}

export interface FolderListDeps {
  inShell: boolean;
  scan: (folder: string) => Promise<unknown>;
  lookup: (urls: string[]) => Promise<Array<HistoryEntry | null>>;
}

export class FolderList {
  entries = $state.raw<LibraryFile[]>([]);
  status = $state<ListStatus>("idle");
  watch = $state.raw<ReadonlyMap<string, WatchStatus> | null>(null);
  #folder: string | null = null;
  #cache = new Map<string, LibraryFile[]>();

  constructor(private readonly d: FolderListDeps) {}

  get folder(): string | null {
    return this.#folder;
  }

  async load(folder: string | null, force = false): Promise<void> {
    this.#folder = folder;
    if (folder === null) {
      this.entries = [];
      this.status = "ready";
      return;
    }
    const cached = this.#cache.get(folder);
    if (!force && cached) {
      this.entries = cached;
      this.status = "ready";
      return;
    }
    this.status = "loading";
    try {
      if (!this.d.inShell) throw new Error(OUTSIDE_SHELL);
      const answer = await this.d.scan(folder);
      if (this.#folder !== folder) return;
      const list = Array.isArray(answer) ? (answer as LibraryFile[]) : [];
      this.#cache.set(folder, list);
      this.entries = list;
      this.status = "ready";
    } catch {
      if (this.#folder !== folder) return;
      this.#cache.delete(folder);
      this.status = "error";
    }
  }

  // A place the player has just saved for a listed video: the bar follows it without asking the
  // history again, instead of showing where the video was when the screen last looked.
  note(saved: { url: string; position: number; duration: number; at: number }): void {
    const watch = this.watch;
    if (watch === null || !this.entries.some((e) => e.kind === "video" && e.path === saved.url)) return;
    const map = new Map(watch);
    map.set(saved.url, watchStatus({ position: saved.position, duration: saved.duration, updatedAt: saved.at }));
    this.watch = map;
  }

  // The watch statuses of the listed videos; an answer for an older listing is dropped.
  async lookup(): Promise<void> {
    const entries = this.entries;
    const videos = entries.filter((e) => e.kind === "video");
    if (!this.d.inShell || entries.length === 0) {
      this.watch = new Map();
      return;
    }
    try {
      const answer = await this.d.lookup(videos.map((e) => e.path));
      if (this.entries !== entries) return;
      const map = new Map<string, WatchStatus>();
      videos.forEach((e, i) => map.set(e.path, watchStatus(Array.isArray(answer) ? answer[i] : null)));
      this.watch = map;
    } catch {
      // the statuses stay as they were
    }
  }
}

export const newFolderList = () =>
  new FolderList({
    inShell,
    scan: (folder) => BackendApi.library.scan(folder),
    lookup: (urls) => BackendApi.history.lookup(urls),
  });
