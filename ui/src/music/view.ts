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
import type { MusicUi } from "../lib/music/musicUi.svelte";
import { matchesAny } from "../lib/search/fuzzy";

export function shownAlbums(lib: GroupedLibrary, ui: MusicUi, q: string): Album[] {
  const hit = q ? lib.albums.filter((a) => matchesAny(q, a.title, a.artist, displayName(a.title), displayName(a.artist))) : lib.albums;
  return sortAlbums(hit, ui.albumSort, ui.albumDir);
}

export function shownSongs(lib: GroupedLibrary, ui: MusicUi, q: string): Song[] {
  const hit = q ? lib.songs.filter((s) => matchesAny(q, s.title, s.artist, s.album, s.albumArtist)) : lib.songs;
  return sortSongs(hit, ui.songSort, lib.albumOf, ui.songDir);
}

export function shownArtists(lib: GroupedLibrary, ui: MusicUi, q: string): Artist[] {
  const hit = q ? lib.artists.filter((a) => matchesAny(q, a.name, displayName(a.name))) : lib.artists;
  return sortArtists(hit, ui.artistDir);
}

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
