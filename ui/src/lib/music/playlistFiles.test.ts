import { describe, expect, it } from "vitest";
import { buildM3u8, parsePlaylist, playlistBaseName, relativePath, resolveEntry, safeFileName } from "./playlistFiles";
import { song } from "./testing";

describe("playlist entries, Windows rules", () => {
  it.each([
    ["..\\Other\\b.mp3", "D:\\Other\\b.mp3"],
    ["\\Music\\c.mp3", "D:\\Music\\c.mp3"],
    ["file:///C:/A%20B/c.flac", "C:\\A B\\c.flac"],
    ["file://nas/share/x.mp3", "\\\\nas\\share\\x.mp3"],
    ["sub/./d.mp3", "D:\\Lists\\sub\\d.mp3"],
    ["..\\..\\..\\e.mp3", "D:\\e.mp3"],
    ["\\\\nas\\share\\..\\..\\f.mp3", "\\\\nas\\share\\f.mp3"],
    ["E:/x/y.mp3", "E:\\x\\y.mp3"],
    ["http://radio.example/stream", null],
    ["file:///C:/bad%zz", null],
  ])("%s in D:\\Lists\\x.m3u → %s", (entry, want) => {
    expect(resolveEntry(entry, "D:\\Lists\\x.m3u", "win")).toBe(want);
  });
});

describe("playlist entries, posix rules", () => {
  it.each([
    ["../Other/b.mp3", "/home/u/Other/b.mp3"],
    ["file:///home/a%20b.mp3", "/home/a b.mp3"],
    ["file://localhost/srv/c.mp3", "/srv/c.mp3"],
    ["file://nas/share/x.mp3", null],
    ["sub\\d.mp3", "/home/u/Lists/sub/d.mp3"],
    ["\\Music\\c.mp3", "/Music/c.mp3"],
    ["../../../../e.mp3", "/e.mp3"],
    ["./Song.MP3", "/home/u/Lists/Song.MP3"],
    ["C:\\Music\\a.mp3", "C:\\Music\\a.mp3"],
    ["\\\\nas\\share\\a.mp3", "\\\\nas\\share\\a.mp3"],
    ["https://radio.example/stream", null],
  ])("%s in /home/u/Lists/x.m3u → %s", (entry, want) => {
    expect(resolveEntry(entry, "/home/u/Lists/x.m3u", "posix")).toBe(want);
  });
});

describe("playlist formats", () => {
  it("reads M3U with a byte-order mark, CR and CRLF lines, the first #PLAYLIST name and no streams", () => {
    const text = "\uFEFF#EXTM3U\r\n#PLAYLIST:  Road Mix\r#EXTINF:10,A - B\r\na.mp3\n\n#PLAYLIST:Other\nhttp://x.example/s\n  b.mp3  \n";
    expect(parsePlaylist(text, "/m/l.m3u8", "posix")).toEqual({ name: "Road Mix", paths: ["/m/a.mp3", "/m/b.mp3"], cut: false });
  });

  it("keeps PLS line order, whatever the numbers", () => {
    const text = "[playlist]\nFile2=two.mp3\nTitle2=Two\nfile1 = one.mp3\nNumberOfEntries=2\n";
    expect(parsePlaylist(text, "D:\\L\\x.PLS", "win")).toEqual({ name: null, paths: ["D:\\L\\two.mp3", "D:\\L\\one.mp3"], cut: false });
  });

  it("reads AIMPPL sections: the summary's name and the content's paths up to the bar", () => {
    const text = [
      "#-----SUMMARY-----#",
      "ID=1",
      "Name=Evening",
      "#-----SETTINGS-----#",
      "Name=Not this",
      "#-----CONTENT-----#",
      "-Group",
      "/srv/a.flac|A|B|1",
      "#comment",
      "rel/b.mp3|x",
    ].join("\r\n");
    expect(parsePlaylist(text, "/srv/p/l.aimppl4", "posix")).toEqual({ name: "Evening", paths: ["/srv/a.flac", "/srv/p/rel/b.mp3"], cut: false });
  });

  it.each([
    ["/m/l.m3u", "#EXTM3U\na.mp3\n#EXTINF:1,x\nb.mp3\n", "c.mp3\n"],
    ["/m/l.pls", "[playlist]\nFile1=a.mp3\nTitle1=A\nFile2=b.mp3\n", "File3=c.mp3\n"],
    ["/m/l.aimppl4", "#-----CONTENT-----#\na.mp3|A\n-Group\nb.mp3|B\n", "c.mp3|C\n"],
  ])("reads at most the limit's entries of %s and says when more were left", (file, two, more) => {
    expect(parsePlaylist(two, file, "posix", 2)).toEqual({ name: null, paths: ["/m/a.mp3", "/m/b.mp3"], cut: false });
    expect(parsePlaylist(two + more, file, "posix", 2)).toEqual({ name: null, paths: ["/m/a.mp3", "/m/b.mp3"], cut: true });
  });

  it("names a file without a name after the file", () => {
    expect(playlistBaseName("/x/My List.M3U8", "posix")).toBe("My List");
    expect(playlistBaseName("D:\\x\\Old.aimppl", "win")).toBe("Old");
  });
});

describe("export", () => {
  it.each([
    ["win", "D:\\Music\\a.mp3", "D:\\Lists\\x.m3u8", "..\\Music\\a.mp3"],
    ["win", "E:\\Music\\a.mp3", "D:\\Lists\\x.m3u8", "E:\\Music\\a.mp3"],
    ["win", "d:\\lists\\SUB\\a.mp3", "D:\\Lists\\x.m3u8", "SUB\\a.mp3"],
    ["win", "\\\\nas\\s\\a.mp3", "D:\\Lists\\x.m3u8", "\\\\nas\\s\\a.mp3"],
    ["posix", "/home/u/Music/a.mp3", "/home/u/Lists/x.m3u8", "../Music/a.mp3"],
    ["posix", "/home/u/lists/a.mp3", "/home/u/Lists/x.m3u8", "../lists/a.mp3"],
    ["posix", "/home/u/Lists/a.mp3", "/home/u/Lists/x.m3u8", "a.mp3"],
  ] as const)("%s: %s from %s is %s", (flavour, path, file, want) => {
    expect(relativePath(path, file, flavour)).toBe(want);
  });

  it("writes CRLF lines with #EXTINF:-1 for an unknown duration and one-line names", () => {
    const songs = [
      song("/m/a.mp3", { title: "A", artist: "Ann", duration: 61.6 }),
      song("/m/b.mp3", { title: "B\r\nside", albumArtist: "Bo" }),
    ];
    expect(buildM3u8("My\nList", songs, "/m/l.m3u8", "posix")).toBe(
      "#EXTM3U\r\n#PLAYLIST:My List\r\n#EXTINF:62,Ann - A\r\na.mp3\r\n#EXTINF:-1,Bo - B side\r\nb.mp3\r\n",
    );
  });

  it.each([
    ['a<b>c:"d"/e\\f|g?h*i', "a b c d e f g h i"],
    ["Mix...  ", "Mix"],
    ["tab\there", "tab here"],
    [" ... ", "playlist"],
  ])("safe file name of %j is %j", (name, want) => expect(safeFileName(name)).toBe(want));
});
