// Pure helpers of the music library: placeholder names, cover addresses, path pieces by the
// shell's path flavour, grouping into albums and artists, the sort orders, durations, shuffling.
import type { Song } from "../api/types";
import { i18n, t } from "../i18n/i18n.svelte";
import { byteKey, displayName as pathDisplayName, pathFlavour, type PathFlavour } from "../paths";

export type { Song };

export const UNKNOWN_ARTIST = "알 수 없는 아티스트";
export const VARIOUS_ARTISTS = "여러 아티스트";
export const UNKNOWN_ALBUM = "알 수 없는 앨범";

const PLACEHOLDERS = new Set([UNKNOWN_ARTIST, VARIOUS_ARTISTS, UNKNOWN_ALBUM]);

export function displayName(text: string): string {
  if (!PLACEHOLDERS.has(text)) return text;
  if (text === UNKNOWN_ARTIST) return t("알 수 없는 아티스트");
  if (text === VARIOUS_ARTISTS) return t("여러 아티스트");
  return t("알 수 없는 앨범");
}

// Must match the backend's cover scheme root.
export const ART_ROOT = "voduzer://art/";
const ART_KEY = /^[0-9a-f]{16}$/;

export function artUrl(key: string | null | undefined, size = 320): string | undefined {
  if (!key) return undefined;
  return `${ART_ROOT}${key}/${size}`;
}

export function artKeyOf(address: string | null | undefined): string | null {
  if (!address || !address.startsWith(ART_ROOT)) return null;
  const rest = address.slice(ART_ROOT.length);
  const slash = rest.indexOf("/");
  if (slash < 0) return null;
  const key = rest.slice(0, slash);
  return ART_KEY.test(key) ? key : null;
}

let collator: { tag: string; compare: (a: string, b: string) => number } | null = null;

// Plain letters, digits and spaces sort under every UI language's collation as their
// lower-cased text with each digit run padded: such names skip the collator, which keeps
// sorting 50,000 songs fast. The keys are kept until too many pile up.
const PLAIN = /^[A-Za-z0-9 ]*$/;
const KEY_CACHE_LIMIT = 200_000;
const plainKeys = new Map<string, string | null>();

function plainKey(text: string): string | null {
  let key = plainKeys.get(text);
  if (key !== undefined) return key;
  key = null;
  if (PLAIN.test(text)) {
    let long = false;
    const padded = text.toLowerCase().replace(/\d+/g, (run) => {
      const digits = run.replace(/^0+(?=\d)/, "");
      if (digits.length > 20) long = true;
      return digits.padStart(20, "0");
    });
    key = long ? null : padded;
  }
  if (plainKeys.size >= KEY_CACHE_LIMIT) plainKeys.clear();
  plainKeys.set(text, key);
  return key;
}

export function collateNames(a: string, b: string): number {
  const ka = plainKey(a);
  const kb = ka === null ? null : plainKey(b);
  if (ka !== null && kb !== null) return ka < kb ? -1 : ka > kb ? 1 : 0;
  const tag = i18n.tag;
  if (!collator || collator.tag !== tag) {
    const c = new Intl.Collator(tag, { numeric: true, sensitivity: "base" });
    collator = { tag, compare: c.compare };
  }
  return collator.compare(a, b);
}

const lastSep = (path: string, flavour: PathFlavour) =>
  flavour === "win" ? Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/")) : path.lastIndexOf("/");

export function dirOf(path: string, flavour: PathFlavour = pathFlavour()): string {
  const at = lastSep(path, flavour);
  return at <= 0 ? "" : path.slice(0, at);
}

export function fileNameOf(path: string, flavour: PathFlavour = pathFlavour()): string {
  return /^file:/i.test(path) ? pathDisplayName(path, flavour) : path.slice(lastSep(path, flavour) + 1);
}

// The identity of a file: on Windows-style paths separators and case do not matter.
export function fileKey(path: string, flavour: PathFlavour = pathFlavour()): string {
  return flavour === "win" ? path.replaceAll("/", "\\").toLowerCase() : path;
}

export function nameKey(text: string): string {
  return text.trim().toLowerCase() || "\0unknown";
}

export function songArtist(song: Song): string {
  return song.albumArtist || song.artist || UNKNOWN_ARTIST;
}

// The songs inside the folders: a folder is a prefix ending in one separator.
export function inFolders(songs: readonly Song[], folders: readonly string[], flavour: PathFlavour = pathFlavour()): Song[] {
  if (folders.length === 0) return [];
  const prefixes =
    flavour === "win"
      ? folders.map((f) => `${f.replace(/[\\/]+$/, "").toLowerCase()}\\`)
      : folders.map((f) => `${byteKey(f).replace(/\/+$/, "")}/`);
  // A song whose name is not UTF-8 comes as a "file:" address: compared by the bytes it names.
  const keyOf = flavour === "win" ? (p: string) => p.toLowerCase() : byteKey;
  return songs.filter((song) => {
    const key = keyOf(song.path);
    return prefixes.some((prefix) => key.startsWith(prefix));
  });
}

export function albumKeyOf(song: Song, flavour: PathFlavour = pathFlavour()): string {
  const title = song.album.trim().toLowerCase();
  if (song.albumArtist && title) return `a:${nameKey(song.albumArtist)}\0${title}`;
  return `f:${fileKey(dirOf(song.path, flavour), flavour)}\0${title}`;
}

const discOf = (song: Song) => song.disc || 1;
const trackOf = (song: Song) => song.track || 9999;

export function trackOrder(a: Song, b: Song): number {
  return discOf(a) - discOf(b) || trackOf(a) - trackOf(b) || collateNames(fileNameOf(a.path), fileNameOf(b.path));
}

export interface Album {
  key: string;
  title: string;
  artist: string;
  artistKey: string;
  year: number;
  genre: string;
  songs: Song[];
  art: string | null;
  duration: number;
  added: number;
}

export interface Artist {
  key: string;
  name: string;
  albums: Album[];
  songs: Song[];
  art: string | null;
}

export interface GroupedLibrary {
  songs: Song[];
  albums: Album[];
  artists: Artist[];
  albumOf: Map<string, Album>;
}

function albumArtistOf(songs: readonly Song[]): string {
  const first = songs[0];
  if (first?.albumArtist) return first.albumArtist;
  const names = new Set(songs.map((s) => s.artist).filter(Boolean));
  if (names.size === 1) return [...names][0] ?? UNKNOWN_ARTIST;
  return names.size > 1 ? VARIOUS_ARTISTS : UNKNOWN_ARTIST;
}

function buildAlbum(key: string, songs: Song[], flavour: PathFlavour): Album {
  const first = songs[0]!;
  const artist = albumArtistOf(songs);
  return {
    key,
    title: first.album || fileNameOf(dirOf(first.path, flavour), flavour) || UNKNOWN_ALBUM,
    artist,
    artistKey: nameKey(artist),
    year: songs.reduce((max, s) => Math.max(max, s.year ?? 0), 0),
    genre: songs.find((s) => s.genre)?.genre ?? "",
    songs,
    art: songs.find((s) => s.art)?.art ?? null,
    duration: songs.reduce((sum, s) => sum + (s.duration || 0), 0),
    added: songs.reduce((max, s) => Math.max(max, s.added || 0), 0),
  };
}

const byYearThenTitle = (a: Album, b: Album) => b.year - a.year || collateNames(a.title, b.title);

export function groupLibrary(songs: Song[], flavour: PathFlavour = pathFlavour()): GroupedLibrary {
  const buckets = new Map<string, Song[]>();
  for (const song of songs) {
    const key = albumKeyOf(song, flavour);
    const bucket = buckets.get(key);
    if (bucket) bucket.push(song);
    else buckets.set(key, [song]);
  }
  const albums: Album[] = [];
  const albumOf = new Map<string, Album>();
  for (const [key, bucket] of buckets) {
    bucket.sort(trackOrder);
    const album = buildAlbum(key, bucket, flavour);
    albums.push(album);
    for (const song of bucket) albumOf.set(song.path, album);
  }

  const artists = new Map<string, Artist>();
  const artistFor = (name: string) => {
    const key = nameKey(name);
    let found = artists.get(key);
    if (!found) {
      found = { key, name, albums: [], songs: [], art: null };
      artists.set(key, found);
    }
    return found;
  };
  for (const album of albums) {
    if (album.artist === VARIOUS_ARTISTS) continue;
    const artist = artistFor(album.artist);
    artist.albums.push(album);
    artist.art ??= album.art;
  }
  for (const song of songs) {
    const names = [songArtist(song), song.artist || UNKNOWN_ARTIST];
    const seen = new Set<string>();
    for (const name of names) {
      const key = nameKey(name);
      if (seen.has(key)) continue;
      seen.add(key);
      const artist = artistFor(name);
      artist.songs.push(song);
      artist.art ??= song.art;
    }
  }
  for (const artist of artists.values()) {
    artist.albums.sort(byYearThenTitle);
    artist.songs.sort((a, b) => {
      const x = albumOf.get(a.path)!;
      const y = albumOf.get(b.path)!;
      return x === y ? trackOrder(a, b) : byYearThenTitle(x, y);
    });
  }
  return { songs, albums, artists: sortArtists([...artists.values()]), albumOf };
}

export type SortDir = "asc" | "desc";
export type AlbumSortKey = "added" | "title" | "artist" | "year";
export type SongSortKey = "title" | "artist" | "album" | "added" | "duration";

export const ALBUM_SORT_DIRS: Record<AlbumSortKey, SortDir> = { added: "desc", title: "asc", artist: "asc", year: "desc" };
export const SONG_SORT_DIRS: Record<SongSortKey, SortDir> = {
  title: "asc",
  artist: "asc",
  album: "asc",
  added: "desc",
  duration: "desc",
};

type Compare<T> = (a: T, b: T) => number;
const reversed =
  <T>(compare: Compare<T>): Compare<T> =>
  (a, b) =>
    compare(b, a);

const ALBUM_COMPARE: Record<AlbumSortKey, Compare<Album>> = {
  added: (a, b) => a.added - b.added || collateNames(b.title, a.title),
  title: (a, b) => collateNames(a.title, b.title),
  artist: (a, b) => collateNames(a.artist, b.artist) || b.year - a.year || collateNames(a.title, b.title),
  year: (a, b) => a.year - b.year || collateNames(b.artist, a.artist),
};

export function sortAlbums(albums: readonly Album[], key: AlbumSortKey, dir: SortDir = ALBUM_SORT_DIRS[key]): Album[] {
  const compare = ALBUM_COMPARE[key] ?? ALBUM_COMPARE.added;
  return [...albums].sort(dir === "desc" ? reversed(compare) : compare);
}

export function sortSongs(
  songs: readonly Song[],
  key: SongSortKey,
  albumOf: Map<string, Album>,
  dir: SortDir = SONG_SORT_DIRS[key],
): Song[] {
  const sign = dir === "desc" ? -1 : 1;
  const albumTitle = (s: Song) => albumOf.get(s.path)?.title ?? "";
  let compare: Compare<Song>;
  switch (key) {
    case "artist":
      compare = (a, b) =>
        sign * collateNames(songArtist(a), songArtist(b)) ||
        collateNames(albumTitle(a), albumTitle(b)) ||
        trackOrder(a, b);
      break;
    case "album":
      compare = (a, b) => {
        const x = albumOf.get(a.path);
        const y = albumOf.get(b.path);
        if (x === y) return trackOrder(a, b);
        return sign * (collateNames(x?.title ?? "", y?.title ?? "") || collateNames(x?.artist ?? "", y?.artist ?? ""));
      };
      break;
    case "added":
      compare = (a, b) => sign * ((a.added || 0) - (b.added || 0) || trackOrder(b, a));
      break;
    case "duration":
      compare = (a, b) => sign * ((a.duration || 0) - (b.duration || 0));
      break;
    default: {
      // Each title's key is looked up once, not once per comparison.
      const keyed = songs.map((song) => ({ song, key: plainKey(song.title) }));
      keyed.sort((x, y) => {
        const byTitle =
          x.key !== null && y.key !== null
            ? x.key < y.key ? -1 : x.key > y.key ? 1 : 0
            : collateNames(x.song.title, y.song.title);
        return sign * (byTitle || collateNames(songArtist(x.song), songArtist(y.song)));
      });
      return keyed.map((x) => x.song);
    }
  }
  return [...songs].sort(compare);
}

const UNKNOWN_KEY = nameKey(UNKNOWN_ARTIST);

export function sortArtists(artists: readonly Artist[], dir: SortDir = "asc"): Artist[] {
  const sign = dir === "desc" ? -1 : 1;
  return [...artists].sort((a, b) => {
    const au = a.key === UNKNOWN_KEY;
    const bu = b.key === UNKNOWN_KEY;
    if (au !== bu) return au ? 1 : -1;
    return sign * collateNames(a.name, b.name);
  });
}

export function durationText(seconds: number): string {
  const m = Math.round((seconds || 0) / 60);
  if (m < 60) return t("{m}분", { m: Math.max(1, m) });
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? t("{h}시간", { h }) : t("{h}시간 {m}분", { h, m: r });
}

export function shuffled<T>(list: readonly T[], random: () => number = Math.random): T[] {
  const out = [...list];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j]!, out[i]!];
  }
  return out;
}

export function scanLabel(progress: { stage: string; done: number; total: number } | null): string {
  if (!progress || progress.stage === "walk" || progress.total === 0) return t("폴더를 살펴보는 중…");
  const n = new Intl.NumberFormat(i18n.tag);
  return t("새 노래 정리 중 {done} / {total}", { done: n.format(progress.done), total: n.format(progress.total) });
}
