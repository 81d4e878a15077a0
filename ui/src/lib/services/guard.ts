// Keeps the web view's own browser keys and context menu away from the page.

const NON_TEXT_INPUTS = new Set(["checkbox", "radio", "range", "button", "submit", "reset", "color"]);

export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest("textarea")) return true;
  const editable = target.closest("[contenteditable]");
  if (editable && editable.getAttribute("contenteditable") !== "false") return true;
  const input = target.closest("input");
  return input !== null && !NON_TEXT_INPUTS.has(input.type);
}

interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const PLAIN_BROWSER_KEYS = new Set(["F5", "F3", "F7", "BrowserRefresh"]);
const CTRL_KEYS = new Set(["r", "p", "f", "j", "h", "n", "t", "w"]);
const CTRL_SHIFT_KEYS = new Set(["r", "n", "delete", "j"]);
const ZOOM_KEYS = new Set(["=", "+", "-", "_", "0"]);
// Suppressed even inside a text field.
const ALWAYS_SUPPRESSED = new Set(["F5", "F3", "F7"]);

export function isBrowserKey(e: KeyLike): boolean {
  if (PLAIN_BROWSER_KEYS.has(e.key)) return true;
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return false;
  const key = e.key.toLowerCase();
  if (ZOOM_KEYS.has(e.key)) return true;
  return e.shiftKey ? CTRL_SHIFT_KEYS.has(key) : CTRL_KEYS.has(key);
}

export function suppressedIn(e: KeyLike, inTextField: boolean): boolean {
  if (!isBrowserKey(e)) return false;
  if (!inTextField) return true;
  if (ALWAYS_SUPPRESSED.has(e.key)) return true;
  const ctrl = (e.ctrlKey || e.metaKey) && !e.shiftKey;
  return ctrl && ["r", "p"].includes(e.key.toLowerCase());
}

export function installBrowserGuard(target: Window = window): () => void {
  const onMenu = (e: MouseEvent) => {
    if (!isTextField(e.target)) e.preventDefault();
  };
  const onKey = (e: KeyboardEvent) => {
    if (suppressedIn(e, isTextField(e.target))) e.preventDefault();
  };
  target.addEventListener("contextmenu", onMenu);
  target.addEventListener("keydown", onKey);
  return () => {
    target.removeEventListener("contextmenu", onMenu);
    target.removeEventListener("keydown", onKey);
  };
}
