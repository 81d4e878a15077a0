// The music screen's view state; the lasting part is kept under "quen.music.ui".
import {
  ALBUM_SORT_DIRS,
  SONG_SORT_DIRS,
  type AlbumSortKey,
  type SongSortKey,
  type SortDir,
} from "./library";

export const MUSIC_UI_KEY = "quen.music.ui";

export type MusicTab = "albums" | "songs" | "artists" | "playlists";
export type PlaylistSort = "updated" | "manual" | "name";
export type PageKind = "album" | "artist" | "playlist" | "smart";
export type NowPanel = "next" | "lyrics";
export type NowMode = "side" | "top";
export interface MusicPage {
  kind: PageKind;
  key: string;
}

export const ART_MIN = 96;
export const ART_MAX = 300;
export const ART_PRESETS = { large: 300, medium: 200, small: 120, hidden: 0 } as const;
export const PANEL_MIN = 280;
export const PANEL_DEFAULT = 360;
export const PANEL_MAX = 480;

export function artSizeOf(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return ART_MAX;
  if (value <= 0) return 0;
  return Math.round(Math.min(ART_MAX, Math.max(ART_MIN, value)));
}

export function panelWidthOf(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return PANEL_DEFAULT;
  return Math.round(Math.min(PANEL_MAX, Math.max(PANEL_MIN, value)));
}

export interface UiStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function browserStorage(): UiStorage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

function readStored(storage: UiStorage | null): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(storage?.getItem(MUSIC_UI_KEY) ?? "{}");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const dirOr = (value: unknown, fallback: SortDir): SortDir => (value === "asc" || value === "desc" ? value : fallback);

export class MusicUi {
  tab = $state<MusicTab>("albums");
  albumSort = $state<AlbumSortKey>("added");
  songSort = $state<SongSortKey>("title");
  albumDir = $state<SortDir>("desc");
  songDir = $state<SortDir>("asc");
  artistDir = $state<SortDir>("asc");
  playlistSort = $state<PlaylistSort>("updated");
  query = $state("");
  stack = $state.raw<MusicPage[]>([]);
  panel = $state<NowPanel>("next");
  renaming = $state<string | null>(null);
  artSize = $state(ART_MAX);
  panelOpen = $state(true);
  panelWidth = $state(PANEL_DEFAULT);
  nowMode = $state<NowMode>("side");
  popOpen = $state(false);
  readonly page = $derived<MusicPage | null>(this.stack[this.stack.length - 1] ?? null);

  constructor(private readonly storage: UiStorage | null = browserStorage()) {
    const s = readStored(storage);
    this.tab = (typeof s.tab === "string" ? s.tab : "albums") as MusicTab;
    this.albumSort = (typeof s.albumSort === "string" ? s.albumSort : "added") as AlbumSortKey;
    this.songSort = (typeof s.songSort === "string" ? s.songSort : "title") as SongSortKey;
    this.albumDir = dirOr(s.albumDir, ALBUM_SORT_DIRS[this.albumSort] ?? "desc");
    this.songDir = dirOr(s.songDir, SONG_SORT_DIRS[this.songSort] ?? "asc");
    this.artistDir = s.artistDir === "desc" ? "desc" : "asc";
    this.playlistSort = s.playlistSort === "manual" || s.playlistSort === "name" ? s.playlistSort : "updated";
    this.artSize = artSizeOf(s.artSize);
    this.panelOpen = s.panelOpen !== false;
    this.panelWidth = panelWidthOf(s.panelWidth);
    this.nowMode = s.nowMode === "top" ? "top" : "side";
  }

  #save(): void {
    try {
      this.storage?.setItem(
        MUSIC_UI_KEY,
        JSON.stringify({
          tab: this.tab,
          albumSort: this.albumSort,
          songSort: this.songSort,
          albumDir: this.albumDir,
          songDir: this.songDir,
          artistDir: this.artistDir,
          playlistSort: this.playlistSort,
          artSize: this.artSize,
          panelOpen: this.panelOpen,
          panelWidth: this.panelWidth,
          nowMode: this.nowMode,
        }),
      );
    } catch {
      // kept in memory only
    }
  }

  setTab(tab: MusicTab): void {
    this.tab = tab;
    this.stack = [];
    this.#save();
  }

  setAlbumSort(key: AlbumSortKey): void {
    this.albumSort = key;
    this.albumDir = ALBUM_SORT_DIRS[key] ?? "asc";
    this.#save();
  }

  setSongSort(key: SongSortKey): void {
    this.songSort = key;
    this.songDir = SONG_SORT_DIRS[key] ?? "asc";
    this.#save();
  }

  setPlaylistSort(key: PlaylistSort): void {
    this.playlistSort = key;
    this.#save();
  }

  flipDir(): void {
    const flip = (d: SortDir): SortDir => (d === "asc" ? "desc" : "asc");
    if (this.tab === "albums") this.albumDir = flip(this.albumDir);
    else if (this.tab === "songs") this.songDir = flip(this.songDir);
    else if (this.tab === "artists") this.artistDir = flip(this.artistDir);
    else return;
    this.#save();
  }

  setArtSize(value: number, save = true): void {
    this.artSize = artSizeOf(value);
    if (save) this.#save();
  }

  setPanelWidth(value: number, save = true): void {
    this.panelWidth = panelWidthOf(value);
    if (save) this.#save();
  }

  setPanelOpen(open: boolean): void {
    this.panelOpen = open;
    this.#save();
  }

  setNowMode(mode: NowMode): void {
    this.nowMode = mode === "top" ? "top" : "side";
    this.popOpen = false;
    this.panelOpen = true;
    this.#save();
  }

  showNow(panel: NowPanel): void {
    this.panel = panel;
    if (this.nowMode === "top") {
      this.popOpen = true;
      return;
    }
    if (!this.panelOpen) this.setPanelOpen(true);
  }

  #push(kind: PageKind, key: string): void {
    const top = this.page;
    if (top && top.kind === kind && top.key === key) return;
    this.stack = [...this.stack, { kind, key }];
  }

  openAlbum(key: string): void {
    this.#push("album", key);
  }
  openArtist(key: string): void {
    this.#push("artist", key);
  }
  openPlaylist(id: string): void {
    this.#push("playlist", id);
  }
  openSmart(id: string): void {
    this.#push("smart", id);
  }
  back(): void {
    this.stack = this.stack.slice(0, -1);
  }
  home(): void {
    this.stack = [];
  }
}

export const musicUi = new MusicUi();

// For the settings screen.
export const setNowMode = (mode: NowMode) => musicUi.setNowMode(mode);
export const setArtSize = (value: number, save = true) => musicUi.setArtSize(value, save);
