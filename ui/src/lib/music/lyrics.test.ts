import { describe, expect, it } from "vitest";
import { currentLine, draggedArtSize, parseLrc, shownArtSize, steppedArtSize } from "./lyrics";

describe("LRC", () => {
  it("applies the offset to the lines after it", () => {
    expect(parseLrc("[ar:Someone]\n[offset:+500]\n[00:12.50]A\r\n[01:02]B").lines).toEqual([
      { t: 12, text: "A" },
      { t: 61.5, text: "B" },
    ]);
    expect(parseLrc("[OFFSET: -250]\n[00:01]x").lines[0]!.t).toBe(1.25);
  });

  it("gives one line per tag, reads 1 to 3 fraction digits, and sorts by time", () => {
    expect(parseLrc("[00:20]late\n[00:10][00:30.5] twice \n[00:05.123]a\r[00:05:7]b").lines).toEqual([
      { t: 5.123, text: "a" },
      { t: 5.7, text: "b" },
      { t: 10, text: "twice" },
      { t: 20, text: "late" },
      { t: 30.5, text: "twice" },
    ]);
  });

  it("drops untimed lines before the timed ones, and keeps plain text in order without trailing blanks", () => {
    expect(parseLrc("Intro words\n\n[00:01]one\nmid\n[00:02]").lines).toEqual([
      { t: 1, text: "one" },
      { t: 2, text: "" },
    ]);
    expect(parseLrc("\n\nfirst\n\nsecond\n\n\n")).toEqual({
      synced: false,
      lines: [
        { t: -1, text: "first" },
        { t: -1, text: "" },
        { t: -1, text: "second" },
      ],
    });
  });

  it("finds the current line with a 0.15 s lead", () => {
    const lines = parseLrc("[00:01]a\n[00:02]b\n[00:02]c\n[00:05]d").lines;
    expect([0, 0.84, 0.86, 1.9, 4.9, 100].map((p) => currentLine(lines, p))).toEqual([-1, -1, 0, 2, 3, 3]);
    expect(currentLine([], 10)).toBe(-1);
  });
});

describe("the panel's cover size", () => {
  it.each([
    [300, 0, 300],
    [300, 500, 96],
    [300, 480, 0],
    [300, 900, 300],
    [200, 700, 200],
    [0, 900, 0],
  ])("art %d in a panel %d px high shows %d", (art, height, want) => expect(shownArtSize(art, height)).toBe(want));

  it("hides the cover when dragged below 57.6, and steps back from 80", () => {
    expect(draggedArtSize(96, -40)).toBe(0);
    expect(draggedArtSize(96, -46)).toBe(0);
    expect(draggedArtSize(96, -38)).toBe(58);
    expect(steppedArtSize(0, "ArrowDown")).toBe(96);
    expect(steppedArtSize(100, "ArrowUp")).toBe(0);
    expect(steppedArtSize(200, "End")).toBe(300);
    expect(steppedArtSize(200, "x")).toBeNull();
  });
});
