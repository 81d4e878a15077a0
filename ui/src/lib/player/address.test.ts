import { describe, expect, it } from "vitest";
import { describePlaybackError, isKboxLink, isStreamAddress, kindFromUrl, looksLikeAddress, titleFromUrl } from "./address";

describe("address functions", () => {
  it.each([
    ["https://example.com/shows/My%20Show.mp4?x=1", "My Show.mp4"],
    ["https://example.com/", "example.com"],
    ["/home/a/Movie.Name.mkv", "Movie.Name"],
    ["file:///home/a/My%20Clip.mp4", "My Clip"],
    ["file:///home/a/Caf%E9%20Tour.mp4", "Caf\u00E9 Tour"], // a Latin-1 name, from the backend
    ["song.flac", "song"],
  ])("titleFromUrl(%s) is %s", (address, title) => expect(titleFromUrl(address)).toBe(title));

  it.each([
    ["a.MP3", "audio"],
    ["https://x/a.aif?x=.mp4", "audio"],
    ["https://x/a.mp4?x=.mp3", "video"],
    ["/m/a.alac", "audio"],
    ["/m/a.mkv", "video"],
  ])("kindFromUrl(%s) is %s", (address, kind) => expect(kindFromUrl(address)).toBe(kind));

  it.each([
    ["https://example.com/a", true],
    ["  RTSP://cam/live ", true],
    ["file:///home/a/x.mkv", true],
    ["/home/a b/x.mkv", true],
    ["/home/a  b/x.mkv", false],
    ["https://", false],
    ["https://a b", false],
    ["C:/Videos/x.mkv", false],
    ["x.mkv", false],
    ["", false],
  ])("looksLikeAddress(%s) is %s on posix", (text, yes) => expect(looksLikeAddress(text)).toBe(yes));

  it("tells KBOX links and streams", () => {
    expect(isKboxLink("kbox://channel/abc")).toBe(true);
    expect(isKboxLink("KBOX://channel/abc")).toBe(false);
    expect(isKboxLink("kbox://channel/abc/def")).toBe(false);
    expect(isKboxLink("kbox://channel/")).toBe(false);
    expect(isStreamAddress("mmsh://radio/x")).toBe(true);
    expect(isStreamAddress("kbox://channel/x")).toBe(true);
    expect(isStreamAddress("ftp://x/y")).toBe(false);
  });

  it.each([
    ["No such file or directory", "/home/a/x.mkv", "파일을 찾을 수 없어요"],
    ["Failed to open file:///x", "file:///x.mkv", "파일을 찾을 수 없어요"],
    ["HTTP error 404 Not Found", "https://x/y", "연결할 수 없어요"],
    ["Connection timed out", "https://x/y", "연결할 수 없어요"],
    ["server said 503", null, "연결할 수 없어요"],
    ["operation timeout", "rtsp://x", "연결할 수 없어요"],
    ["not found", "https://x/y", "재생하지 못했어요"],
    ["Invalid data found when processing input", "/x.mkv", "이 파일은 재생할 수 없어요"],
    ["unrecognized file format", "https://x/y", "이 파일은 재생할 수 없어요"],
    ["loading failed", "/x.mkv", "재생하지 못했어요"],
    ["loading failed: No such file or directory", "/x.mkv", "파일을 찾을 수 없어요"],
    ["loading failed: Cannot open file: Permission denied", "file:///x.mkv", "파일을 찾을 수 없어요"],
  ])("describePlaybackError(%s, %s) is %s", (error, address, title) => {
    expect(describePlaybackError(error, address).title).toBe(title);
  });

  it("gives the local or network detail for an unknown failure", () => {
    expect(describePlaybackError("x", "/a.mkv").detail).toBe("다른 파일을 열거나 다시 시도해 주세요.");
    expect(describePlaybackError("x", "https://a/b").detail).toBe("주소가 올바른지, 인터넷이 연결되어 있는지 확인해 주세요.");
  });
});
