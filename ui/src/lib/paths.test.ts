import { describe, expect, it } from "vitest";
import { baseName, displayName, extOf, fileUrlToPath, folderOf, isAbsolutePath, pathKey } from "./paths";

describe("paths", () => {
  it.each([
    ["file:///C:/a%20b/x.mkv", "win", "C:\\a b", "c:\\a b\\x.mkv"],
    ["\\\\server\\share\\ep 1.mkv", "win", "\\\\server\\share", "\\\\server\\share\\ep 1.mkv"],
    ["C:\\x.mkv", "win", "C:\\", "c:\\x.mkv"],
    ["C:/Videos/X.MKV", "win", "C:/Videos", "c:\\videos\\x.mkv"],
    ["/home/a b/x.mkv", "posix", "/home/a b", "/home/a b/x.mkv"],
    ["file:///home/a%20b/X.mkv", "posix", "/home/a b", "/home/a b/X.mkv"],
    ["/x.mkv", "posix", "/", "/x.mkv"],
    ["file:///x.mkv", "posix", "/", "/x.mkv"],
  ] as const)("%s (%s) lies in %s with key %s", (address, flavour, folder, key) => {
    expect(folderOf(address, flavour)).toBe(folder);
    expect(pathKey(address, flavour)).toBe(key);
  });

  it("has no folder for network addresses, bare names or nothing", () => {
    for (const flavour of ["posix", "win"] as const) {
      expect(folderOf("https://example.com/a/b.mp4", flavour)).toBeNull();
      expect(folderOf("x.mkv", flavour)).toBeNull();
      expect(folderOf(null, flavour)).toBeNull();
    }
  });

  it("keeps backslashes as name characters on posix", () => {
    expect(baseName("/home/a\\b.mkv", "posix")).toBe("a\\b.mkv");
    expect(baseName("C:\\a\\b.mkv", "win")).toBe("b.mkv");
    expect(extOf("/home/.hidden", "posix")).toBe("");
    expect(extOf("/home/Show.S01E01.MKV", "posix")).toBe("mkv");
    expect(fileUrlToPath("file:///home/x", "posix")).toBe("/home/x");
    expect(isAbsolutePath("/home/x", "posix")).toBe(true);
    expect(isAbsolutePath("C:/x", "posix")).toBe(false);
    expect(isAbsolutePath("C:/x", "win")).toBe(true);
  });

  // A path that is not UTF-8 ("café" in Latin-1) reaches the page as a "file:" address: it must
  // stay that address wherever the page turns it into a path, and read as a name on screen.
  it.each([
    ["file:///m/caf%E9.mp3", "/m", "caf\u00E9.mp3"],
    ["file:///m%20x/Caf%E9/01%20A.mp3", "file:///m%20x/Caf%E9", "01 A.mp3"],
    ["file:///caf%E9.mp4", "/", "caf\u00E9.mp4"],
    ["file:///m/%C7%D1%B1%DB.mp3", "/m", "\uD55C\uAE00.mp3"], // "한글" from an EUC-KR archive
  ])("keeps %s as an address (folder %s, shown as %s)", (address, folder, name) => {
    expect(fileUrlToPath(address, "posix")).toBe(address);
    expect(pathKey(address, "posix")).toBe(address);
    expect(folderOf(address, "posix")).toBe(folder);
    expect(displayName(address, "posix")).toBe(name);
    expect(baseName(folder, "posix")).not.toMatch(/%/);
  });

  it("shows UTF-8 addresses and plain paths by their decoded names", () => {
    expect(displayName("file:///m/caf%C3%A9.mp3", "posix")).toBe("caf\u00E9.mp3");
    expect(displayName("/m/a%20b.mp3", "posix")).toBe("a%20b.mp3");
    expect(baseName("file:///m/Caf%C3%A9", "posix")).toBe("Caf\u00E9");
  });
});
