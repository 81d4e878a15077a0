// Where a menu and its submenu go, and which row the arrow keys reach.
import type { MenuEntry } from "../services/contextMenu.svelte";

// The narrowest a menu is drawn; it grows to fit its longest row up to MENU_MAX_WIDTH, past which
// a label wraps onto a second line.
export const MENU_WIDTH = 248;
export const MENU_MAX_WIDTH = 360;
const ROW = 32;
const SEP = 9;
const PAD = 12;
const EDGE = 8;
const SUB_OVERLAP = 2;
const SUB_LIFT = 6;

export interface Box {
  left: number;
  top: number;
}

export interface RowRect {
  left: number;
  right: number;
  top: number;
}

export const estimatedHeight = (items: readonly MenuEntry[]): number =>
  PAD + items.reduce((sum, e) => sum + (e === "sep" ? SEP : ROW), 0);

const within = (v: number, low: number, high: number) => Math.max(low, Math.min(v, high));

// `w` is the menu's drawn width (MENU_WIDTH until it is measured).
export function placeMenu(x: number, y: number, h: number, width: number, height: number, w = MENU_WIDTH): Box {
  const left = x + w + EDGE > width ? x - w : x;
  const top = y + h + EDGE > height ? y - h : y;
  return {
    left: within(left, EDGE, width - w - EDGE),
    top: within(top, EDGE, height - h - EDGE),
  };
}

export function placeSubmenu(row: RowRect, h: number, width: number, height: number, w = MENU_WIDTH): Box {
  const right = row.right - SUB_OVERLAP;
  const left = right + w + EDGE > width ? Math.max(EDGE, row.left - w + SUB_OVERLAP) : right;
  return { left, top: within(row.top - SUB_LIFT, EDGE, height - h - EDGE) };
}

const enabled = (e: MenuEntry | undefined) => e !== undefined && e !== "sep" && !e.disabled;

// The next enabled row from `from` in `step` direction, wrapping; -1 when there is none.
export function nextRow(items: readonly MenuEntry[], from: number, step: 1 | -1): number {
  const n = items.length;
  const start = from < 0 ? (step > 0 ? -1 : n) : from;
  for (let k = 1; k <= n; k++) {
    const i = (((start + step * k) % n) + n) % n;
    if (enabled(items[i])) return i;
  }
  return -1;
}

export const firstRow = (items: readonly MenuEntry[]): number => nextRow(items, -1, 1);
