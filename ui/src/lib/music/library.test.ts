import { describe, expect, it } from "vitest";
import {
  collateNames,
  albumKeyOf,
  artKeyOf,
  artUrl,
  ART_ROOT,
  dirOf,
  durationText,
  fileNameOf,
  groupLibrary,
  inFolders,
  shuffled,
  sortAlbums,
  sortArtists,
  sortSongs,
  UNKNOWN_ARTIST,
  VARIOUS_ARTISTS,
  type Song,
} from "./library";
import { readFileSync } from "node:fs";
import { song } from "./testing";


describe("covers", () => {
  it("builds and reads the scheme address, whose root is the backend's", () => {
    const header = readFileSync(new URL("../../../../src/music/art.hpp", import.meta.url), "utf8");
    expect(header).toContain(`kArtRoot = "${ART_ROOT}"`);
    expect(artUrl("0123456789abcdef")).toBe(`${ART_ROOT}0123456789abcdef/320`);
    expect(artUrl(null, 96)).toBeUndefined();
    expect(artKeyOf(artUrl("0123456789abcdef", 640))).toBe("0123456789abcdef");
    expect(artKeyOf(`${ART_ROOT}0123456789ABCDEF/96`)).toBeNull();
    expect(artKeyOf(`${ART_ROOT}0123456789abcdef`)).toBeNull();
    expect(artKeyOf("http://x/0123456789abcdef/96")).toBeNull();
  });
});

describe("path pieces and the folder filter", () => {
  it.each([
    ["posix", "/music/a/b.mp3", "/music/a", "b.mp3"],
    ["posix", "/b.mp3", "", "b.mp3"],
    ["posix", "file:///m/caf%E9.mp3", "file:///m", "caf\u00E9.mp3"],
    ["posix", "C:\\x\\b.mp3", "", "C:\\x\\b.mp3"],
    ["win", "D:\\Music\\a\\b.mp3", "D:\\Music\\a", "b.mp3"],
    ["win", "D:/Music/b.mp3", "D:/Music", "b.mp3"],
    ["win", "b.mp3", "", "b.mp3"],
  ] as const)("%s %s", (flavour, path, dir, name) => {
    expect(dirOf(path, flavour)).toBe(dir);
    expect(fileNameOf(path, flavour)).toBe(name);
  });

  it.each([
    ["win", ["D:\\Music\\"], "d:\\music\\a.mp3", true],
    ["win", ["D:\\Music"], "D:\\Musical\\a.mp3", false],
    ["posix", ["/music/"], "/music/a.mp3", true],
    ["posix", ["/music"], "/musical/a.mp3", false],
    ["posix", ["/music"], "/Music/a.mp3", false],
    ["posix", ["/"], "/a.mp3", true],
    ["posix", [], "/music/a.mp3", false],
    // Names that are not UTF-8 come as addresses of their bytes, folders too.
    ["posix", ["/music/"], "file:///music/caf%E9.mp3", true],
    ["posix", ["/music"], "file:///music/Caf%E9/a.mp3", true],
    ["posix", ["file:///music/Caf%E9"], "file:///music/Caf%E9/a.mp3", true],
    ["posix", ["/music/Caf\u00e9"], "file:///music/Caf%E9/a.mp3", false],
    ["posix", ["/music"], "file:///musical/caf%E9.mp3", false],
  ] as const)("%s folders %j keep %s: %s", (flavour, folders, path, kept) => {
    expect(inFolders([song(path)], folders, flavour).length).toBe(kept ? 1 : 0);
  });
});

describe("groupLibrary", () => {
  it("joins one album artist's album across folders, and keeps albums without one apart by folder", () => {
    const lib = groupLibrary([
      song("/m/x/1.mp3", { album: "Blue", albumArtist: "Ann", track: 2 }),
      song("/m/y/2.mp3", { album: "blue ", albumArtist: "ann", track: 1 }),
      song("/m/x/3.mp3", { album: "Red", artist: "Bo" }),
      song("/m/y/4.mp3", { album: "Red", artist: "Bo" }),
    ], "posix");
    expect(lib.albums.map((a) => [a.title, a.songs.map((s) => s.path)])).toEqual([
      ["blue ", ["/m/y/2.mp3", "/m/x/1.mp3"]],
      ["Red", ["/m/x/3.mp3"]],
      ["Red", ["/m/y/4.mp3"]],
    ]);
    expect(lib.albumOf.get("/m/x/1.mp3")?.title).toBe("blue ");
  });

  it("keeps folder keys case-sensitive on posix and not on Windows", () => {
    const a = song("/M/a.mp3", { album: "X" });
    const b = song("/m/b.mp3", { album: "X" });
    expect(albumKeyOf(a, "posix")).not.toBe(albumKeyOf(b, "posix"));
    expect(albumKeyOf(song("D:\\M\\a.mp3", { album: "X" }), "win")).toBe(albumKeyOf(song("d:\\m\\b.mp3", { album: "x" }), "win"));
  });

  it("names untitled albums after the folder, gives compilations various artists, and lists their songs per artist", () => {
    const lib = groupLibrary([
      song("/m/Road Trip/1.mp3", { artist: "Ann", track: 1 }),
      song("/m/Road Trip/2.mp3", { artist: "Bo", track: 2 }),
      song("/m/Solo/1.mp3", { album: "Solo", albumArtist: "Cy", artist: "Ann" }),
      song("/m/Loose/1.mp3", { title: "Nameless" }),
    ], "posix");
    const road = lib.albums[0]!;
    expect([road.title, road.artist]).toEqual(["Road Trip", VARIOUS_ARTISTS]);
    expect(lib.artists.map((a) => [a.name, a.albums.map((x) => x.title), a.songs.length])).toEqual([
      ["Ann", [], 2],
      ["Bo", [], 1],
      ["Cy", ["Solo"], 1],
      [UNKNOWN_ARTIST, ["Loose"], 1],
    ]);
  });

  it("orders tracks by disc (0 as 1), then track with 0 last, then file name by number", () => {
    const lib = groupLibrary([
      song("/a/t10.mp3", { album: "A" }),
      song("/a/x.mp3", { album: "A", disc: 2, track: 1 }),
      song("/a/t2.mp3", { album: "A" }),
      song("/a/y.mp3", { album: "A", disc: 1, track: 5 }),
      song("/a/z.mp3", { album: "A", disc: 0, track: 3 }),
    ], "posix");
    expect(lib.albums[0]!.songs.map((s) => fileNameOf(s.path, "posix"))).toEqual(["z.mp3", "y.mp3", "t2.mp3", "t10.mp3", "x.mp3"]);
  });

  it("takes the highest year, the first genre and cover in track order, the sum and the latest added", () => {
    const [album] = groupLibrary([
      song("/a/2.mp3", { album: "A", track: 2, year: 2001, genre: "Jazz", art: "b".repeat(16), duration: 100, added: 9 }),
      song("/a/1.mp3", { album: "A", track: 1, year: 0, art: "a".repeat(16), duration: 50, added: 3 }),
    ], "posix").albums;
    expect(album).toMatchObject({ year: 2001, genre: "Jazz", art: "a".repeat(16), duration: 150, added: 9 });
  });
});

describe("sorts", () => {
  const songs = [
    song("/m/a/1.mp3", { title: "Song 10", album: "Beta", albumArtist: "Ann", track: 1, added: 5, duration: 30 }),
    song("/m/a/2.mp3", { title: "Song 2", album: "Beta", albumArtist: "Ann", track: 2, added: 5, duration: 200 }),
    song("/m/b/1.mp3", { title: "alpha", album: "Alpha", artist: "Bo", track: 1, added: 9, duration: 100, year: 1999 }),
  ];
  const lib = groupLibrary(songs, "posix");
  const titles = (list: Song[]) => list.map((s) => s.title);

  it.each([
    ["title", "asc", ["alpha", "Song 2", "Song 10"]],
    ["title", "desc", ["Song 10", "Song 2", "alpha"]],
    ["artist", "asc", ["Song 10", "Song 2", "alpha"]],
    ["artist", "desc", ["alpha", "Song 10", "Song 2"]],
    ["album", "asc", ["alpha", "Song 10", "Song 2"]],
    ["album", "desc", ["Song 10", "Song 2", "alpha"]],
    ["added", "desc", ["alpha", "Song 10", "Song 2"]],
    ["duration", "desc", ["Song 2", "alpha", "Song 10"]],
  ] as const)("songs by %s %s", (key, dir, want) => {
    const before = [...songs];
    expect(titles(sortSongs(songs, key, lib.albumOf, dir))).toEqual(want);
    expect(songs).toEqual(before);
  });

  it.each([
    ["added", "desc", ["Alpha", "Beta"]],
    ["title", "asc", ["Alpha", "Beta"]],
    ["title", "desc", ["Beta", "Alpha"]],
    ["artist", "asc", ["Beta", "Alpha"]],
    ["year", "desc", ["Alpha", "Beta"]],
  ] as const)("albums by %s %s", (key, dir, want) => {
    expect(sortAlbums(lib.albums, key, dir).map((a) => a.title)).toEqual(want);
  });

  it("shows equal added times A to Z by default, and the newest year first with artists A to Z", () => {
    const same = groupLibrary([
      song("/x/1.mp3", { album: "Zed", albumArtist: "Z", added: 1, year: 2000 }),
      song("/y/1.mp3", { album: "Ace", albumArtist: "A", added: 1, year: 2000 }),
      song("/z/1.mp3", { album: "Mid", albumArtist: "M", added: 1, year: 2010 }),
    ], "posix").albums;
    expect(sortAlbums(same, "added").map((a) => a.title)).toEqual(["Ace", "Mid", "Zed"]);
    expect(sortAlbums(same, "year").map((a) => a.artist)).toEqual(["M", "A", "Z"]);
  });

  it("keeps the unknown artist last both ways", () => {
    const lib2 = groupLibrary([song("/a.mp3"), song("/b.mp3", { artist: "Zoe" }), song("/c.mp3", { artist: "Al" })], "posix");
    expect(sortArtists(lib2.artists, "asc").map((a) => a.name)).toEqual(["Al", "Zoe", UNKNOWN_ARTIST]);
    expect(sortArtists(lib2.artists, "desc").map((a) => a.name)).toEqual(["Zoe", "Al", UNKNOWN_ARTIST]);
  });
});

describe("durationText and shuffled", () => {
  it.each([
    [20, "1분"],
    [0, "1분"],
    [600, "10분"],
    [3600, "1시간"],
    [3660, "1시간 1분"],
    [3570, "1시간"],
  ])("%d s reads %s", (seconds, want) => {
    expect(durationText(seconds)).toBe(want);
  });

  it("shuffles a copy in Fisher–Yates order from the given source", () => {
    const list = [1, 2, 3, 4];
    const draws = [0.9, 0.1, 0.5];
    expect(shuffled(list, () => draws.shift()!)).toEqual([3, 2, 1, 4]);
    expect(list).toEqual([1, 2, 3, 4]);
    expect(shuffled([], () => 0)).toEqual([]);
  });
});

describe("collateNames", () => {
  // The fast path for plain names must agree with the collator it stands in for.
  it("orders plain names like the language's collator, numbers by value", () => {
    const names = ["Song 10", "song 2", "Song 02", "a b", "ab", "A", "", "zeta 9", "Zeta 10", "1999", "200", "x  y", "x y"];
    for (const tag of ["ko-KR", "en-US", "ja-JP", "zh-CN"]) {
      const c = new Intl.Collator(tag, { numeric: true, sensitivity: "base" });
      for (const a of names) for (const b of names) expect([tag, a, b, Math.sign(collateNames(a, b))]).toEqual([tag, a, b, Math.sign(c.compare(a, b))]);
    }
  });

  it("leaves other names to the collator", () => {
    expect(collateNames("Élan", "elan")).toBe(0);
    expect(Math.sign(collateNames("가나", "Zed"))).toBe(Math.sign(new Intl.Collator("ko-KR", { numeric: true, sensitivity: "base" }).compare("가나", "Zed")));
  });
});
