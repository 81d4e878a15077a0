import { describe, expect, it } from "vitest";
import { monogramFont, monogramText } from "./Monogram.svelte";

describe("Monogram text and size", () => {
  it.each([
    ["a given font wins", 44, "AB", 15, 15],
    ["a given font that fits stays", 48, "CLIP", 12, 12],
    ["a given font shrinks to fit the square", 48, "LONG", 18, 15],
    ["five capitals shrink further", 48, "MOVIE", 18, 12],
    ["a channel's four letters keep their 10 px", 34, "KBS1", 10, 10],
    ["two Hangul syllables fit at 18", 48, "영화", 18, 18],
    ["short text at 0.26", 44, "AB", undefined, 11],
    ["three characters still short", 100, "ABC", undefined, 26],
    ["long text at 0.22", 100, "KBSFM", undefined, 22],
    ["never below 9", 20, "AB", undefined, 9],
  ])("%s", (_name, size, text, font, want) => {
    expect(monogramFont(size, text, font)).toBe(want);
  });
  it("uses the given text, else the name's monogram", () => {
    expect(monogramText("Anything", "X1")).toBe("X1");
    expect(monogramText("kbs")).toBe("KBS");
  });
});
