import { describe, expect, it } from "vitest";
import type { MenuEntry } from "../services/contextMenu.svelte";
import { estimatedHeight, firstRow, nextRow, placeMenu, placeSubmenu } from "./menuPlace";

describe("placeMenu", () => {
  it.each([
    ["at the pointer", 100, 100, 200, { left: 100, top: 100 }],
    ["left of a pointer 10 px from the right edge", 1270, 100, 200, { left: 1022, top: 100 }],
    ["above a pointer near the bottom", 100, 700, 200, { left: 100, top: 500 }],
    ["kept 8 px inside the top left", 2, 3, 200, { left: 8, top: 8 }],
    ["kept inside when taller than the room above", 100, 150, 700, { left: 100, top: 8 }],
  ])("%s", (_name, x, y, h, box) => {
    expect(placeMenu(x, y, h, 1280, 800)).toEqual(box);
  });

  it("places a menu grown wider by its drawn width", () => {
    expect(placeMenu(1000, 100, 200, 1280, 800, 320)).toEqual({ left: 680, top: 100 });
    expect(placeMenu(100, 100, 200, 300, 800, 320).left).toBe(8);
  });
});

describe("placeSubmenu", () => {
  it("opens to the right of its row, overlapping by 2 px and lifted by 6", () => {
    expect(placeSubmenu({ left: 100, right: 348, top: 200 }, 300, 1280, 800)).toEqual({ left: 346, top: 194 });
  });

  it("opens to the left when it would pass the right edge", () => {
    expect(placeSubmenu({ left: 1000, right: 1248, top: 200 }, 300, 1280, 800)).toEqual({ left: 754, top: 194 });
    expect(placeSubmenu({ left: 100, right: 348, top: 200 }, 300, 560, 800).left).toBe(8);
    expect(placeSubmenu({ left: 700, right: 1000, top: 200 }, 300, 1280, 800, 320)).toEqual({ left: 382, top: 194 });
  });

  it("is kept above the bottom edge", () => {
    expect(placeSubmenu({ left: 100, right: 348, top: 700 }, 300, 1280, 800).top).toBe(492);
  });
});

describe("rows", () => {
  const items: MenuEntry[] = [
    { label: "a", disabled: true },
    { label: "b" },
    "sep",
    { label: "c" },
    { label: "d", disabled: true },
  ];

  it("estimates 12 px plus 32 per row and 9 per separator", () => {
    expect(estimatedHeight(items)).toBe(12 + 4 * 32 + 9);
  });

  it.each([
    [-1, 1, 1],
    [1, 1, 3],
    [3, 1, 1],
    [1, -1, 3],
    [-1, -1, 3],
  ] as const)("from %i by %i reaches %i, skipping separators and disabled rows", (from, step, to) => {
    expect(nextRow(items, from, step)).toBe(to);
  });

  it("gives -1 when no row can be chosen", () => {
    expect(nextRow(["sep", { label: "x", disabled: true }], 0, 1)).toBe(-1);
    expect(firstRow(items)).toBe(1);
  });
});
