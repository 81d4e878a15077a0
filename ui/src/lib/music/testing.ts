// Song records for the music tests.
import { fileNameOf, type Song } from "./library";

export function song(path: string, extra: Partial<Song> = {}): Song {
  return {
    path,
    title: fileNameOf(path, "posix").replace(/\.[^.]+$/, ""),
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
    ...extra,
  };
}
