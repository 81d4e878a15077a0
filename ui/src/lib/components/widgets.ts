// Input rules of the playback widgets, apart from their components so they can be tested.

export const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

// Where along the track a pointer stands, 0 at its left edge and 1 at its right.
export function pointerValue(x: number, left: number, width: number): number {
  return width > 0 ? clamp01((x - left) / width) : 0;
}

// The value a key gives the slider, or null for a key the slider leaves alone.
export function sliderKey(key: string, value: number, step: number): number | null {
  switch (key) {
    case "ArrowRight":
    case "ArrowUp":
      return clamp01(value + step);
    case "ArrowLeft":
    case "ArrowDown":
      return clamp01(value - step);
    case "Home":
      return 0;
    case "End":
      return 1;
    default:
      return null;
  }
}

export interface MenuItem {
  label: string;
  hint?: string;
  checked?: boolean;
  disabled?: boolean;
  run: () => void;
}

// The enabled item an arrow key reaches from `from` (wrapping), or the first one for none.
export function nextEnabled(items: readonly Pick<MenuItem, "disabled">[], from: number, direction: 1 | -1): number {
  const n = items.length;
  if (n === 0) return -1;
  let at = from < 0 ? (direction > 0 ? -1 : n) : from;
  for (let i = 0; i < n; i++) {
    at = (((at + direction) % n) + n) % n;
    if (!items[at]?.disabled) return at;
  }
  return -1;
}

export type MenuKeyAction = { kind: "close"; refocus: boolean } | { kind: "focus"; index: number } | null;

// What a key does while the menu is open: Escape closes and refocuses the trigger, Tab closes
// and lets focus move on, the arrows move between enabled items.
export function menuKey(key: string, items: readonly Pick<MenuItem, "disabled">[], focused: number): MenuKeyAction {
  if (key === "Escape") return { kind: "close", refocus: true };
  if (key === "Tab") return { kind: "close", refocus: false };
  if (key === "ArrowDown" || key === "ArrowUp") {
    const index = nextEnabled(items, focused, key === "ArrowDown" ? 1 : -1);
    return index < 0 ? null : { kind: "focus", index };
  }
  return null;
}
