// The user's playlists and play counts on the page, saved whole to the backend after every
// change, with undo through the toasts; smart lists computed from the library and the counts.
import { BackendApi, inShell, shellOp } from "../api/backend";
import type { LibraryFile, Playlist, PlaylistsDoc } from "../api/types";
import { t } from "../i18n/i18n.svelte";
import { isAudioFile, MUSIC_LIST_EXT } from "../media/extensions";
import { moveBeside } from "../reorder";
import { toasts as theToasts, type Toasts } from "../services/toasts.svelte";
import { nav } from "../stores/nav.svelte";
import { collateNames, fileKey, fileNameOf, songArtist, type Song } from "./library";
import { music } from "./music.svelte";
import { musicUi } from "./musicUi.svelte";
import { buildM3u8, parsePlaylist, playlistBaseName, safeFileName } from "./playlistFiles";

export type { Playlist };
export type PlayStat = { count: number; last: number };
export type SmartId = "top" | "recent" | "added";
export const SMART_IDS: readonly SmartId[] = ["top", "recent", "added"];

export const SMART_LISTS: Record<SmartId, { name: string; empty: string; icon: string }> = {
  top: { name: "많이 들은 곡", empty: "자주 듣는 노래가 여기에 모여요", icon: "heart" },
  recent: { name: "최근 재생한 곡", empty: "들은 노래가 여기에 쌓여요", icon: "repeat" },
  added: { name: "최근 추가한 곡", empty: "음악 폴더에 새로 넣은 노래가 여기에 보여요", icon: "sparkle" },
};

export function smartName(id: SmartId): string {
  if (id === "top") return t("많이 들은 곡");
  if (id === "recent") return t("최근 재생한 곡");
  return t("최근 추가한 곡");
}

export function smartEmpty(id: SmartId): string {
  if (id === "top") return t("자주 듣는 노래가 여기에 모여요");
  if (id === "recent") return t("들은 노래가 여기에 쌓여요");
  return t("음악 폴더에 새로 넣은 노래가 여기에 보여요");
}

export interface Entry {
  song: Song;
  index: number;
  missing: boolean;
}

export interface PlaylistsDeps {
  inShell: boolean;
  load(): Promise<PlaylistsDoc>;
  save(lists: Playlist[]): Promise<unknown>;
  recordPlay(path: string): Promise<unknown>;
  clearPlays(): Promise<unknown>;
  pathsExist(paths: string[]): Promise<boolean[]>;
  readFiles(paths: string[]): Promise<Song[]>;
  readText(path: string): Promise<string>;
  writeText(path: string, text: string): Promise<unknown>;
  listFolder(path: string): Promise<LibraryFile[]>;
  openDialog(args: Record<string, unknown>): Promise<unknown>;
  saveDialog(args: Record<string, unknown>): Promise<unknown>;
  librarySongs(): Song[];
  toasts: Toasts;
  openPage(id: string, rename?: boolean): void;
  shownPlaylist(): string | null;
  leavePage(id: string): void;
  now(): number;
  random(): number;
  later(run: () => void, ms: number): () => void;
}

const UNDO_MS = 6000;
const CLEAR_AFTER_MS = 6500;
const SMART_LIMIT = 50;
// Entries read from one imported file. Real lists hold a few thousand songs; a file of a
// million would hold the page for seconds at every step of its import.
export const IMPORT_MAX_ENTRIES = 20_000;
// Paths asked about in one existence check or read: a long list's answer comes in parts, each
// short for the page to take in, with the page free between them.
const CHECK_BATCH = 2_000;

function batches<T>(items: readonly T[]): T[][] {
  const out: T[][] = [];
  for (let at = 0; at < items.length; at += CHECK_BATCH) out.push(items.slice(at, at + CHECK_BATCH));
  return out;
}
const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function playlistId(now: number, random: number): string {
  const tail = Math.floor(random * 36 ** 4).toString(36).padStart(4, "0");
  return `p${now.toString(36)}${tail}`;
}

export function placeholderSong(path: string): Song {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf(".");
  return {
    path,
    title: dot > 0 ? name.slice(0, dot) : name,
    artist: "",
    album: "",
    albumArtist: "",
    genre: "",
    track: 0,
    disc: 0,
    year: 0,
    duration: 0,
    size: 0,
    modified: 0,
    added: 0,
    art: null,
    lyrics: false,
  };
}

export function uniqueName(name: string, taken: readonly string[]): string {
  const used = new Set(taken.map((n) => n.trim().toLowerCase()));
  if (!used.has(name.toLowerCase())) return name;
  for (let n = 2; ; n++) {
    const next = `${name} ${n}`;
    if (!used.has(next.toLowerCase())) return next;
  }
}

function distinctPaths(paths: readonly string[], seen = new Set<string>()): string[] {
  const out: string[] = [];
  for (const path of paths) {
    const key = fileKey(path);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(path);
  }
  return out;
}

// The moved block goes before the first path at or after the target that is not moved
// itself, so a drop on one of the moved rows changes nothing.
export function movePaths(paths: readonly string[], indexes: readonly number[], target: number): string[] {
  const moving = new Set(indexes.filter((i) => Number.isInteger(i) && i >= 0 && i < paths.length));
  if (moving.size === 0) return [...paths];
  const block = paths.filter((_, i) => moving.has(i));
  let anchor = -1;
  for (let i = Math.max(0, target); i < paths.length; i++) {
    if (!moving.has(i)) {
      anchor = i;
      break;
    }
  }
  const out: string[] = [];
  paths.forEach((path, i) => {
    if (i === anchor) out.push(...block);
    if (!moving.has(i)) out.push(path);
  });
  if (anchor < 0) out.push(...block);
  return out;
}

const samePaths = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((p, i) => p === b[i]);

export class PlaylistsStore {
  lists = $state.raw<Playlist[]>([]);
  plays = $state.raw<Record<string, PlayStat>>({});
  status = $state<"idle" | "ready" | "error">("idle");
  #extra = $state.raw<Song[]>([]);
  #exists = $state.raw<Map<string, boolean>>(new Map());
  #load: Promise<void> | null = null;
  #chain: Promise<unknown> = Promise.resolve();
  #pendingClear: { old: Record<string, PlayStat>; cancel: () => void; send: () => Promise<void> } | null = null;
  #markedRow: Element | null = null;

  readonly byKey = $derived.by(() => {
    const map = new Map<string, Song>();
    for (const song of this.deps.librarySongs()) map.set(fileKey(song.path), song);
    for (const song of this.#extra) map.set(fileKey(song.path), song);
    return map;
  });
  readonly sorted = $derived([...this.lists].sort((a, b) => b.updated - a.updated));

  constructor(private readonly deps: PlaylistsDeps) {}

  load(): Promise<void> {
    this.#load ??= (async () => {
      if (!this.deps.inShell) {
        this.status = "ready";
        return;
      }
      try {
        const doc = await this.deps.load();
        this.lists = doc.playlists ?? [];
        this.plays = doc.plays ?? {};
        this.status = "ready";
      } catch {
        this.status = "error";
      }
    })();
    return this.#load;
  }

  get(id: string): Playlist | undefined {
    return this.lists.find((p) => p.id === id);
  }

  ordered(sort: string): Playlist[] {
    if (sort === "manual") return this.lists;
    if (sort === "name") return [...this.lists].sort((a, b) => collateNames(a.name, b.name));
    return this.sorted;
  }

  #replace(next: Playlist[]): void {
    this.lists = next;
    if (!this.deps.inShell) return;
    const copy = next.map((p) => ({ ...p, paths: [...p.paths] }));
    this.#chain = this.#chain.then(() =>
      this.deps.save(copy).catch((error) => {
        this.deps.toasts.show(t("재생 목록을 저장하지 못했어요: {e}", { e: errorText(error) }));
      }),
    );
  }

  // Resolves when every save asked for so far has been answered.
  settled(): Promise<unknown> {
    return this.#chain;
  }

  #update(id: string, change: (p: Playlist) => Playlist): void {
    this.#replace(this.lists.map((p) => (p.id === id ? change(p) : p)));
  }

  reorder(ids: readonly string[]): void {
    const rank = new Map(ids.map((id, i) => [id, i]));
    const next = this.lists
      .map((p, i) => ({ p, i, r: rank.get(p.id) ?? ids.length }))
      .sort((a, b) => a.r - b.r || a.i - b.i)
      .map((x) => x.p);
    if (next.every((p, i) => p === this.lists[i])) return;
    this.#replace(next);
  }

  // The shown order after a tile was dropped beside another; it becomes the stored order.
  reorderShown(shown: readonly string[], id: string, target: string, after: boolean): void {
    this.reorder(moveBeside(shown, id, target, after));
  }

  entries(playlist: Playlist): Entry[] {
    return playlist.paths.map((path, index) => {
      const key = fileKey(path);
      const known = this.byKey.get(key);
      return { song: known ?? placeholderSong(path), index, missing: !known && this.#exists.get(key) !== true };
    });
  }

  // The songs a play, the queue or an export may take: known, or checked to exist on disk.
  playable(playlist: Playlist): Song[] {
    return this.entries(playlist).filter((e) => !e.missing).map((e) => e.song);
  }

  async check(paths: readonly string[]): Promise<void> {
    if (!this.deps.inShell) return;
    const unknown = distinctPaths(paths).filter((p) => !this.byKey.has(fileKey(p)) && !this.#exists.has(fileKey(p)));
    if (unknown.length === 0) return;
    const exists = new Map(this.#exists);
    const present: string[] = [];
    for (const part of batches(unknown)) {
      const found = await this.deps.pathsExist(part).catch(() => part.map(() => false));
      part.forEach((p, i) => {
        exists.set(fileKey(p), found[i] === true);
        if (found[i] === true) present.push(p);
      });
    }
    this.#exists = exists;
    const read: Song[] = [];
    for (const part of batches(present)) read.push(...(await this.deps.readFiles(part).catch(() => [] as Song[])));
    if (read.length > 0) this.#extra = [...this.#extra, ...read];
  }

  create(paths: readonly string[], name = ""): Playlist {
    const base = name.trim() || t("새 재생 목록");
    const now = this.deps.now();
    const playlist: Playlist = {
      id: playlistId(now, this.deps.random()),
      name: uniqueName(base, this.lists.map((p) => p.name)),
      created: now,
      updated: now,
      paths: distinctPaths(paths),
    };
    this.#replace([...this.lists, playlist]);
    return playlist;
  }

  createAndOpen(songs: readonly Song[] = []): Playlist {
    const playlist = this.create(songs.map((s) => s.path));
    this.deps.openPage(playlist.id, true);
    return playlist;
  }

  rename(id: string, name: string): void {
    const next = name.trim();
    const playlist = this.get(id);
    if (!playlist || next === "" || next === playlist.name) return;
    this.#update(id, (p) => ({ ...p, name: next, updated: this.deps.now() }));
  }

  remove(id: string): void {
    const at = this.lists.findIndex((p) => p.id === id);
    const playlist = this.lists[at];
    if (!playlist) return;
    this.#replace(this.lists.filter((p) => p.id !== id));
    this.deps.leavePage(id);
    this.deps.toasts.show(
      t("{name:'을} 지웠어요", { name: playlist.name }),
      {
        label: t("되돌리기"),
        run: () => {
          if (this.get(id)) return;
          const next = [...this.lists];
          next.splice(Math.min(at, next.length), 0, playlist);
          this.#replace(next);
        },
      },
      UNDO_MS,
    );
  }

  #openAction(id: string) {
    return { label: t("열기"), run: () => this.deps.openPage(id) };
  }

  add(id: string, songs: readonly Song[], index?: number): number {
    const playlist = this.get(id);
    if (!playlist || songs.length === 0) return 0;
    const seen = new Set(playlist.paths.map((p) => fileKey(p)));
    const fresh = distinctPaths(songs.map((s) => s.path), seen);
    if (fresh.length === 0) {
      this.deps.toasts.show(t("이미 ‘{name}’에 들어 있어요", { name: playlist.name }));
      return 0;
    }
    const at = index !== undefined && index >= 0 && index < playlist.paths.length ? index : playlist.paths.length;
    const paths = [...playlist.paths.slice(0, at), ...fresh, ...playlist.paths.slice(at)];
    this.#update(id, (p) => ({ ...p, paths, updated: this.deps.now() }));
    this.deps.toasts.show(t("‘{name}’에 {n}곡을 추가했어요", { name: playlist.name, n: fresh.length }), this.#openAction(id));
    return fresh.length;
  }

  addToNew(songs: readonly Song[], name = ""): Playlist {
    const playlist = this.create(songs.map((s) => s.path), name);
    this.deps.toasts.show(t("{name:'을} 만들었어요", { name: playlist.name }), this.#openAction(playlist.id));
    return playlist;
  }

  #undoable(id: string, before: Playlist, text: string, ms?: number): void {
    this.deps.toasts.show(
      text,
      {
        label: t("되돌리기"),
        run: () => {
          if (!this.get(id)) return;
          this.#update(id, () => ({ ...before, updated: this.deps.now() }));
        },
      },
      ms,
    );
  }

  removeEntries(id: string, indexes: readonly number[]): void {
    const playlist = this.get(id);
    if (!playlist) return;
    const drop = new Set(indexes.filter((i) => i >= 0 && i < playlist.paths.length));
    if (drop.size === 0) return;
    this.#update(id, (p) => ({ ...p, paths: p.paths.filter((_, i) => !drop.has(i)), updated: this.deps.now() }));
    this.#undoable(id, playlist, t("{n}곡을 뺐어요", { n: drop.size }));
  }

  move(id: string, indexes: readonly number[], target: number): void {
    const playlist = this.get(id);
    if (!playlist) return;
    const paths = movePaths(playlist.paths, indexes, target);
    if (samePaths(paths, playlist.paths)) return;
    this.#update(id, (p) => ({ ...p, paths, updated: this.deps.now() }));
  }

  sort(id: string, key: "title" | "artist" | "album" | "reverse", dir: "asc" | "desc" = "asc"): void {
    const playlist = this.get(id);
    if (!playlist || playlist.paths.length < 2) return;
    let paths: string[];
    if (key === "reverse") paths = [...playlist.paths].reverse();
    else {
      const songOf = (p: string) => this.byKey.get(fileKey(p));
      const title = (p: string) => songOf(p)?.title || fileNameOf(p);
      const text = (p: string) => {
        const s = songOf(p);
        if (key === "title") return title(p);
        if (key === "artist") return s ? songArtist(s) : "";
        return s?.album ?? "";
      };
      paths = [...playlist.paths].sort((a, b) => collateNames(text(a), text(b)) || collateNames(title(a), title(b)));
      if (dir === "desc") paths.reverse();
    }
    this.#update(id, (p) => ({ ...p, paths, updated: this.deps.now() }));
    this.#undoable(id, playlist, t("순서를 바꿨어요"));
  }

  async recordPlay(song: Song): Promise<void> {
    await this.load();
    const old = this.plays[song.path];
    this.plays = { ...this.plays, [song.path]: { count: (old?.count ?? 0) + 1, last: this.deps.now() } };
    if (this.deps.inShell) await this.deps.recordPlay(song.path).catch(() => {});
  }

  statOf(song: Song, keyed?: Map<string, PlayStat>): PlayStat | undefined {
    return this.plays[song.path] ?? keyed?.get(fileKey(song.path));
  }

  clearPlays(): void {
    if (this.#pendingClear) this.#pendingClear.cancel();
    const old = this.plays;
    this.plays = {};
    const send = async () => {
      this.#pendingClear = null;
      if (!this.deps.inShell) return;
      try {
        await this.deps.clearPlays();
      } catch {
        // Plays counted since the clear belong in the answer too: ask the backend again.
        try {
          this.plays = (await this.deps.load()).plays ?? old;
        } catch {
          this.plays = old;
        }
      }
    };
    const cancelTimer = this.deps.later(() => void send(), CLEAR_AFTER_MS);
    const pending = {
      old,
      send,
      cancel: () => {
        cancelTimer();
        this.#pendingClear = null;
      },
    };
    this.#pendingClear = pending;
    this.deps.toasts.show(
      t("재생 기록을 지웠어요"),
      {
        label: t("되돌리기"),
        run: () => {
          if (this.#pendingClear !== pending) return;
          pending.cancel();
          this.plays = old;
        },
      },
      UNDO_MS,
    );
  }

  // Sends a clear still waiting for its undo time, before the window closes.
  async flushPendingClear(): Promise<void> {
    const pending = this.#pendingClear;
    if (!pending) return;
    pending.cancel();
    await pending.send();
  }

  smartSongs(id: SmartId): Song[] {
    const songs = this.deps.librarySongs();
    if (id === "added")
      return [...songs].sort((a, b) => b.added - a.added || b.modified - a.modified).slice(0, SMART_LIMIT);
    let keyed: Map<string, PlayStat> | undefined;
    const stat = (s: Song) => {
      const exact = this.plays[s.path];
      if (exact) return exact;
      keyed ??= new Map(Object.entries(this.plays).map(([p, v]) => [fileKey(p), v]));
      return keyed.get(fileKey(s.path));
    };
    const withStats = songs.map((s) => ({ s, st: stat(s) }));
    if (id === "top")
      return withStats
        .filter((x) => (x.st?.count ?? 0) > 0)
        .sort((a, b) => b.st!.count - a.st!.count || b.st!.last - a.st!.last)
        .slice(0, SMART_LIMIT)
        .map((x) => x.s);
    return withStats
      .filter((x) => (x.st?.last ?? 0) > 0)
      .sort((a, b) => b.st!.last - a.st!.last)
      .slice(0, SMART_LIMIT)
      .map((x) => x.s);
  }

  async importFile(): Promise<void> {
    if (!this.deps.inShell) {
      this.deps.toasts.show(t("앱에서만 파일을 고를 수 있어요"));
      return;
    }
    try {
      const chosen = await this.deps.openDialog({
        multiple: false,
        title: t("재생 목록 가져오기"),
        startIn: "music",
        filters: [{ name: t("재생 목록 파일"), extensions: [...MUSIC_LIST_EXT] }],
      });
      const file = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof file !== "string" || file === "") return;
      const text = await this.deps.readText(file);
      const parsed = parsePlaylist(text, file, undefined, IMPORT_MAX_ENTRIES);
      await this.check(parsed.paths);
      const kept = parsed.paths
        .map((p) => this.byKey.get(fileKey(p))?.path ?? (this.#exists.get(fileKey(p)) ? p : null))
        .filter((p): p is string => p !== null);
      const cut = parsed.cut ? [t("앞의 {max}개 항목만 읽었어요", { max: IMPORT_MAX_ENTRIES })] : [];
      if (kept.length === 0) {
        this.deps.toasts.show([t("이 파일에서 들을 수 있는 노래를 찾지 못했어요"), ...cut].join(" · "));
        return;
      }
      const playlist = this.create(kept, parsed.name ?? playlistBaseName(file));
      this.deps.openPage(playlist.id);
      const n = playlist.paths.length;
      const m = parsed.paths.length - kept.length;
      const done = m > 0 ? t("{n}곡을 가져왔어요 · 찾지 못한 {m}곡은 뺐어요", { n, m }) : t("{n}곡을 가져왔어요", { n });
      this.deps.toasts.show([done, ...cut].join(" · "));
    } catch (error) {
      this.deps.toasts.show(errorText(error));
    }
  }

  async exportFile(name: string, songs: readonly Song[]): Promise<void> {
    if (!this.deps.inShell) {
      this.deps.toasts.show(t("앱에서만 파일을 고를 수 있어요"));
      return;
    }
    try {
      const chosen = await this.deps.saveDialog({
        title: t("재생 목록 내보내기"),
        defaultPath: `${safeFileName(name)}.m3u8`,
        filters: [{ name: t("재생 목록 파일"), extensions: ["m3u8", "m3u"] }],
      });
      if (typeof chosen !== "string" || chosen === "") return;
      // A name typed without the extension would be refused as not a playlist file.
      const target = /\.m3u8?$/i.test(chosen) ? chosen : `${chosen}.m3u8`;
      await this.deps.writeText(target, buildM3u8(name, songs, target));
      this.deps.toasts.show(t("{n}곡을 내보냈어요", { n: songs.length }));
    } catch (error) {
      this.deps.toasts.show(errorText(error));
    }
  }

  #rowAt(position: { x: number; y: number }): { row: HTMLElement; after: boolean; index: number } | null {
    if (typeof document === "undefined") return null;
    const ratio = window.devicePixelRatio || 1;
    const x = position.x / ratio;
    const y = position.y / ratio;
    const row = document.elementFromPoint(x, y)?.closest<HTMLElement>(".music [data-i]");
    if (!row) return null;
    const rect = row.getBoundingClientRect();
    const after = y > rect.top + rect.height / 2;
    return { row, after, index: Number(row.dataset.i) + (after ? 1 : 0) };
  }

  dragOver(position: { x: number; y: number }): void {
    this.dragLeave();
    if (this.deps.shownPlaylist() === null) return;
    const at = this.#rowAt(position);
    if (!at) return;
    at.row.classList.add(at.after ? "drop-after" : "drop-before");
    this.#markedRow = at.row;
  }

  dragLeave(): void {
    this.#markedRow?.classList.remove("drop-before", "drop-after");
    this.#markedRow = null;
  }

  dropOnOpenPlaylist(paths: readonly string[], position: { x: number; y: number }): boolean {
    const at = this.#rowAt(position);
    this.dragLeave();
    const id = this.deps.shownPlaylist();
    if (id === null || !this.get(id)) return false;
    void this.#dropInto(id, paths, at?.index);
    return true;
  }

  async #dropInto(id: string, dropped: readonly string[], index: number | undefined): Promise<void> {
    const taken: string[] = [];
    for (const path of dropped) {
      try {
        const files = await this.deps.listFolder(path);
        taken.push(...files.filter((f) => f.kind === "audio").map((f) => f.path));
      } catch {
        if (isAudioFile(path)) taken.push(path);
      }
    }
    if (taken.length === 0) {
      this.deps.toasts.show(t("넣을 수 있는 음악 파일이 없어요"));
      return;
    }
    const unknown = taken.filter((p) => !this.byKey.has(fileKey(p)));
    if (unknown.length > 0) {
      const read = await this.deps.readFiles(unknown).catch(() => [] as Song[]);
      if (read.length > 0) this.#extra = [...this.#extra, ...read];
    }
    const songs = taken.map((p) => this.byKey.get(fileKey(p))).filter((s): s is Song => s !== undefined);
    this.add(id, songs, index);
  }
}

export const playlists = new PlaylistsStore({
  inShell,
  load: () => BackendApi.music.playlists(),
  save: (lists) => BackendApi.music.setPlaylists(lists),
  recordPlay: (path) => BackendApi.music.recordPlay(path),
  clearPlays: () => BackendApi.music.clearPlays(),
  pathsExist: (paths) => BackendApi.music.pathsExist(paths),
  readFiles: (paths) => BackendApi.music.readFiles(paths),
  readText: (path) => BackendApi.music.readM3u(path),
  writeText: (path, text) => BackendApi.music.writeM3u(path, text),
  listFolder: (path) => BackendApi.library.scan(path),
  openDialog: (args) => shellOp("dialog", "open", args),
  saveDialog: (args) => shellOp("dialog", "save", args),
  librarySongs: () => music.songs,
  toasts: theToasts,
  openPage: (id, rename = false) => {
    nav.go("music");
    if (musicUi.page?.kind !== "playlist" || musicUi.page.key !== id) musicUi.openPlaylist(id);
    if (rename) musicUi.renaming = id;
  },
  shownPlaylist: () => (musicUi.page?.kind === "playlist" ? musicUi.page.key : null),
  leavePage: (id) => {
    if (musicUi.page?.kind === "playlist" && musicUi.page.key === id) musicUi.back();
  },
  now: () => Date.now(),
  random: () => Math.random(),
  later: (run, ms) => {
    const timer = setTimeout(run, ms);
    return () => clearTimeout(timer);
  },
});
