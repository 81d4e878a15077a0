import { describe, expect, it } from "vitest";
import { monogramFont, monogramText } from "./Monogram.svelte";

describe("Monogram text and size", () => {
  it.each([
    ["a given font wins", 44, "AB", 15, 15],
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
