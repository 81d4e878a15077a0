// What the music screen lists for the search text and the chosen orders.
import {
  displayName,
  sortAlbums,
  sortArtists,
  sortSongs,
  type Album,
  type Artist,
  type GroupedLibrary,
  type Song,
} from "../lib/music/library";
import { i18n } from "../lib/i18n/i18n.svelte";
import type { MusicUi } from "../lib/music/musicUi.svelte";
import { searchIndexOf } from "../lib/search/fuzzy";
import type { SearchSource } from "../lib/search/searched.svelte";

const albumTexts = (a: Album) => [a.title, a.artist, displayName(a.title), displayName(a.artist)];
const songTexts = (s: Song) => [s.title, s.artist, s.album, s.albumArtist];
const artistTexts = (a: Artist) => [a.name, displayName(a.name)];

// Each order of a library is sorted once; a keystroke only filters it. Names collate by the
// page's language, so the language is part of the order's key.
const sorted = new WeakMap<object, Map<string, unknown[]>>();

function sortedOnce<T>(items: readonly T[], key: string, sort: () => T[]): T[] {
  let orders = sorted.get(items);
  if (!orders) sorted.set(items, (orders = new Map()));
  const full = `${key}|${i18n.tag}`;
  let order = orders.get(full) as T[] | undefined;
  if (!order) orders.set(full, (order = sort()));
  return order;
}

type Texts<T> = (item: T) => ReadonlyArray<string | null | undefined>;

// One source for each order of a list, so the searched list can tell a new list from a keystroke.
const sources = new WeakMap<object, SearchSource<unknown>>();

function sourceOf<T>(items: readonly T[], texts: Texts<T>, order: T[]): SearchSource<T> {
  const index = searchIndexOf(items, texts, i18n.tag);
  let source = sources.get(order) as SearchSource<T> | undefined;
  if (!source || source.index !== index) sources.set(order, (source = { index, order }) as SearchSource<unknown>);
  return source;
}

// Readies the library's search texts before the first keystroke needs them.
export function warmSearch(lib: GroupedLibrary): void {
  searchIndexOf(lib.songs, songTexts, i18n.tag).warm();
  searchIndexOf(lib.albums, albumTexts, i18n.tag).warm();
  searchIndexOf(lib.artists, artistTexts, i18n.tag).warm();
}

const albumOrder = (lib: GroupedLibrary, ui: MusicUi) =>
  sortedOnce(lib.albums, `${ui.albumSort}:${ui.albumDir}`, () => sortAlbums(lib.albums, ui.albumSort, ui.albumDir));
const songOrder = (lib: GroupedLibrary, ui: MusicUi) =>
  sortedOnce(lib.songs, `${ui.songSort}:${ui.songDir}`, () => sortSongs(lib.songs, ui.songSort, lib.albumOf, ui.songDir));
const artistOrder = (lib: GroupedLibrary, ui: MusicUi) =>
  sortedOnce(lib.artists, `${ui.artistDir}`, () => sortArtists(lib.artists, ui.artistDir));

// The screen's lists in their chosen order, for the search box to narrow.
export const albumSource = (lib: GroupedLibrary, ui: MusicUi) => sourceOf(lib.albums, albumTexts, albumOrder(lib, ui));
export const songSource = (lib: GroupedLibrary, ui: MusicUi) => sourceOf(lib.songs, songTexts, songOrder(lib, ui));
export const artistSource = (lib: GroupedLibrary, ui: MusicUi) => sourceOf(lib.artists, artistTexts, artistOrder(lib, ui));

export const ALBUM_SORT_NAMES = {
  added: "최근 추가한 순",
  title: "앨범 이름 순",
  artist: "아티스트 순",
  year: "발매 연도 순",
} as const;
export const SONG_SORT_NAMES = {
  title: "제목 순",
  artist: "아티스트 순",
  album: "앨범 순",
  added: "최근 추가한 순",
  duration: "긴 곡 순",
} as const;
export const PLAYLIST_SORT_NAMES = {
  updated: "최근 바뀐 순",
  manual: "직접 정한 순서",
  name: "이름 순",
} as const;
