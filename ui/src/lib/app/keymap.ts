// The player's key bindings in both layouts: from a key event to an action, and the key texts the
// help overlay, the menus and the tooltips show.
import { t } from "../i18n/i18n.svelte";
import { isTextField } from "../services/guard";
import { SEEK_PRESETS, stepText, type Keymap, type SeekTiers } from "./seekSteps";

export type Tier = keyof SeekTiers;

export type KeyAction =
  | { type: "togglePause" }
  | { type: "frameStep"; back: boolean }
  | { type: "skip"; delta: number }
  | { type: "chapter"; delta: -1 | 1 }
  | { type: "gotoTime" }
  | { type: "bookmarkAdd" }
  | { type: "bookmarks" }
  | { type: "seekPercent"; digit: number }
  | { type: "volumeBy"; delta: number }
  | { type: "toggleMute" }
  | { type: "speedBy"; delta: number }
  | { type: "speedReset" }
  | { type: "subDelayBy"; delta: number }
  | { type: "subsPanel" }
  | { type: "subLine"; delta: -1 | 1 }
  | { type: "subLines" }
  | { type: "fullscreen" }
  | { type: "videoPanel" }
  | { type: "stats" }
  | { type: "escape" }
  | { type: "help" }
  | { type: "prevFile" }
  | { type: "nextFile" }
  | { type: "playlist" }
  | { type: "screenshot" }
  | { type: "openFile" }
  | { type: "openFolder" }
  | { type: "openUrl" }
  | { type: "stop" };

export type KeyActionType = KeyAction["type"];

// A skipStep lives only in the tables; it becomes a skip once the tiers are known.
type BindingAction = KeyAction | { type: "skipStep"; tier: Tier; dir: -1 | 1 };

export type GroupId = "play" | "seek" | "sound" | "subs" | "view" | "file";

interface KeyBinding {
  group: GroupId;
  label: string | ((tiers: SeekTiers) => string);
  action: BindingAction;
  combos: readonly string[];
  display?: string;
}

export const GROUPS: ReadonlyArray<{ id: GroupId; label: string }> = [
  { id: "play", label: "재생" },
  { id: "seek", label: "앞뒤 이동" },
  { id: "sound", label: "소리 · 속도" },
  { id: "subs", label: "자막" },
  { id: "view", label: "영상 화면" },
  { id: "file", label: "파일 · 도구" },
];

const bind = (
  group: GroupId,
  label: KeyBinding["label"],
  action: BindingAction,
  ...combos: string[]
): KeyBinding => ({ group, label, action, combos });

const seekRow = (tier: Tier, dir: -1 | 1, combo: string): KeyBinding =>
  bind(
    "seek",
    (tiers) => t(dir < 0 ? "{step} 뒤로" : "{step} 앞으로", { step: stepText(tiers[tier]) }),
    { type: "skipStep", tier, dir },
    combo,
  );

const digitRows: KeyBinding[] = Array.from({ length: 10 }, (_, digit) => ({
  ...bind("seek", "그 위치로 이동 (10% 단위)", { type: "seekPercent", digit }, `Digit${digit}`, `Numpad${digit}`),
  display: "0 – 9",
}));

const DEFAULT_TABLE: readonly KeyBinding[] = [
  bind("play", "재생 / 일시정지", { type: "togglePause" }, "Shift?+Space", "Shift?+KeyK"),
  bind("play", "앞 프레임 (일시정지 중)", { type: "frameStep", back: true }, "Shift?+Comma"),
  bind("play", "다음 프레임 (일시정지 중)", { type: "frameStep", back: false }, "Shift?+Period"),
  seekRow("normal", -1, "ArrowLeft"),
  seekRow("normal", 1, "ArrowRight"),
  seekRow("short", -1, "Shift+ArrowLeft"),
  seekRow("short", 1, "Shift+ArrowRight"),
  seekRow("long", -1, "Ctrl+Shift?+ArrowLeft"),
  seekRow("long", 1, "Ctrl+Shift?+ArrowRight"),
  bind("seek", "이전 챕터", { type: "chapter", delta: -1 }, "Shift+PageUp"),
  bind("seek", "다음 챕터", { type: "chapter", delta: 1 }, "Shift+PageDown"),
  bind("seek", "시간으로 이동", { type: "gotoTime" }, "Ctrl+Shift?+KeyG"),
  bind("seek", "책갈피 추가", { type: "bookmarkAdd" }, "Shift?+KeyB"),
  bind("seek", "책갈피 목록", { type: "bookmarks" }, "Ctrl+Shift?+KeyB"),
  ...digitRows,
  bind("sound", "음량 크게", { type: "volumeBy", delta: 5 }, "Shift?+ArrowUp"),
  bind("sound", "음량 작게", { type: "volumeBy", delta: -5 }, "Shift?+ArrowDown"),
  bind("sound", "음소거", { type: "toggleMute" }, "Shift?+KeyM"),
  bind("sound", "느리게 (0.1×)", { type: "speedBy", delta: -0.1 }, "BracketLeft"),
  bind("sound", "빠르게 (0.1×)", { type: "speedBy", delta: 0.1 }, "BracketRight"),
  bind("sound", "느리게 (0.25×)", { type: "speedBy", delta: -0.25 }, "Shift+BracketLeft"),
  bind("sound", "빠르게 (0.25×)", { type: "speedBy", delta: 0.25 }, "Shift+BracketRight"),
  bind("sound", "원래 속도", { type: "speedReset" }, "Shift?+Backspace"),
  bind("subs", "자막 0.1초 빠르게", { type: "subDelayBy", delta: -0.1 }, "Shift?+KeyZ"),
  bind("subs", "자막 0.1초 늦게", { type: "subDelayBy", delta: 0.1 }, "Shift?+KeyX"),
  bind("subs", "자막과 소리", { type: "subsPanel" }, "Shift?+KeyS"),
  bind("subs", "이전 대사로", { type: "subLine", delta: -1 }, "Ctrl+KeyZ"),
  bind("subs", "다음 대사로", { type: "subLine", delta: 1 }, "Ctrl+KeyX"),
  bind("subs", "대사 목록", { type: "subLines" }, "Shift?+KeyN"),
  bind("view", "전체 화면", { type: "fullscreen" }, "Shift?+KeyF", "Shift?+Enter", "Shift?+NumpadEnter"),
  bind("view", "화면 조정", { type: "videoPanel" }, "Shift?+KeyV"),
  bind("view", "재생 정보", { type: "stats" }, "Ctrl+Shift?+KeyI"),
  bind("view", "패널 닫기 · 전체 화면 끝내기", { type: "escape" }, "Shift?+Escape"),
  bind("view", "단축키 도움말", { type: "help" }, "Shift+Slash", "Shift?+F1"),
  bind("file", "이전 파일", { type: "prevFile" }, "PageUp"),
  bind("file", "다음 파일", { type: "nextFile" }, "PageDown"),
  bind("file", "재생 목록", { type: "playlist" }, "Shift?+KeyL"),
  bind("file", "스크린샷", { type: "screenshot" }, "Ctrl+Shift?+KeyS"),
  bind("file", "파일 열기", { type: "openFile" }, "Ctrl+KeyO"),
  bind("file", "폴더 열기", { type: "openFolder" }, "Ctrl+Shift+KeyO"),
  bind("file", "주소 열기", { type: "openUrl" }, "Ctrl+Shift?+KeyU"),
];

const POTPLAYER_TABLE: readonly KeyBinding[] = [
  bind("play", "앞 프레임 (일시정지 중)", { type: "frameStep", back: true }, "Shift?+KeyD"),
  bind("play", "다음 프레임 (일시정지 중)", { type: "frameStep", back: false }, "Shift?+KeyF"),
  bind("sound", "빠르게 (0.1×)", { type: "speedBy", delta: 0.1 }, "Shift?+KeyC"),
  bind("sound", "느리게 (0.1×)", { type: "speedBy", delta: -0.1 }, "Shift?+KeyX"),
  bind("sound", "원래 속도", { type: "speedReset" }, "Shift?+KeyZ"),
  bind("subs", "자막 0.5초 빠르게", { type: "subDelayBy", delta: -0.5 }, "Shift+Comma"),
  bind("subs", "자막 0.5초 늦게", { type: "subDelayBy", delta: 0.5 }, "Shift+Period"),
  bind("view", "재생 정보", { type: "stats" }, "Shift?+Tab"),
  bind("file", "스크린샷", { type: "screenshot" }, "Ctrl+Shift?+KeyE"),
];

const MEDIA_KEYS: Readonly<Record<string, KeyAction>> = {
  MediaPlayPause: { type: "togglePause" },
  MediaPlay: { type: "togglePause" },
  MediaPause: { type: "togglePause" },
  MediaTrackNext: { type: "nextFile" },
  MediaTrackPrevious: { type: "prevFile" },
  MediaStop: { type: "stop" },
};

// A held key acts once for these; the others repeat.
const ONCE: ReadonlySet<KeyActionType> = new Set<KeyActionType>([
  "togglePause", "toggleMute", "fullscreen", "escape", "subsPanel", "stats", "screenshot", "prevFile",
  "nextFile", "speedReset", "stop", "seekPercent", "gotoTime", "videoPanel", "help", "playlist", "chapter",
  "openFile", "openFolder", "openUrl", "subLines", "bookmarkAdd", "bookmarks",
]);

export const ignoresRepeat = (action: KeyAction): boolean => ONCE.has(action.type);

interface Combo {
  ctrl: boolean;
  shift: "yes" | "no" | "either";
  code: string;
}

function parseCombo(text: string): Combo {
  const parts = text.split("+");
  const code = parts.pop() as string;
  const shift = parts.includes("Shift") ? "yes" : parts.includes("Shift?") ? "either" : "no";
  return { ctrl: parts.includes("Ctrl"), shift, code };
}

const variantKey = (ctrl: boolean, shift: boolean, code: string) => `${ctrl ? "C" : ""}${shift ? "S" : ""}:${code}`;

function variantsOf(text: string): string[] {
  const c = parseCombo(text);
  if (c.shift === "either") return [variantKey(c.ctrl, false, c.code), variantKey(c.ctrl, true, c.code)];
  return [variantKey(c.ctrl, c.shift === "yes", c.code)];
}

type KeyMap = ReadonlyMap<string, KeyBinding>;

function mapOf(table: readonly KeyBinding[]): Map<string, KeyBinding> {
  const map = new Map<string, KeyBinding>();
  for (const row of table)
    for (const combo of row.combos) for (const key of variantsOf(combo)) if (!map.has(key)) map.set(key, row);
  return map;
}

const DEFAULT_MAP: KeyMap = mapOf(DEFAULT_TABLE);
const OVERRIDE_MAP: KeyMap = mapOf(POTPLAYER_TABLE);
const MERGED: Readonly<Record<Keymap, KeyMap>> = {
  quen: DEFAULT_MAP,
  potplayer: new Map([...DEFAULT_MAP, ...OVERRIDE_MAP]),
};
const WALKED: Readonly<Record<Keymap, readonly KeyBinding[]>> = {
  quen: DEFAULT_TABLE,
  potplayer: [...POTPLAYER_TABLE, ...DEFAULT_TABLE],
};

const layoutOf = (layout: string): Keymap => (layout === "potplayer" ? "potplayer" : "quen");
const presetOf = (layout: string): SeekTiers => SEEK_PRESETS[layoutOf(layout)];

function resolved(action: BindingAction, tiers: SeekTiers): KeyAction {
  if (action.type !== "skipStep") return action;
  return { type: "skip", delta: action.dir * tiers[action.tier] };
}

export interface KeyEventLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export const mediaKeyAction = (e: Pick<KeyEventLike, "key">): KeyAction | null => MEDIA_KEYS[e.key] ?? null;

export function resolveKey(e: KeyEventLike, layout: string = "quen", tiers: SeekTiers = presetOf(layout)): KeyAction | null {
  const key = variantKey(e.ctrlKey, e.shiftKey, e.code);
  const blocked = e.altKey || e.metaKey;
  if (layoutOf(layout) === "potplayer" && !blocked) {
    const hit = OVERRIDE_MAP.get(key);
    if (hit) return resolved(hit.action, tiers);
  }
  const media = mediaKeyAction(e);
  if (media) return media;
  if (blocked) return null;
  const hit = DEFAULT_MAP.get(key);
  return hit ? resolved(hit.action, tiers) : null;
}

const KEY_NAMES: Readonly<Record<string, string>> = {
  ArrowLeft: "←",
  ArrowRight: "→",
  ArrowUp: "↑",
  ArrowDown: "↓",
  Space: "Space",
  Enter: "Enter",
  Escape: "Esc",
  Backspace: "Backspace",
  Tab: "Tab",
  BracketLeft: "[",
  BracketRight: "]",
  Comma: ",",
  Period: ".",
  Slash: "/",
  PageUp: "PgUp",
  PageDown: "PgDn",
};
const SHIFTED: Readonly<Record<string, string>> = { Slash: "?", Comma: "<", Period: ">" };

export function comboText(text: string): string {
  const { ctrl, shift, code } = parseCombo(text);
  if (code.startsWith("Numpad")) return "";
  const ctrlText = ctrl ? "Ctrl+" : "";
  const shifted = SHIFTED[code];
  if (shift === "yes" && shifted) return ctrlText + shifted;
  const letter = /^Key([A-Z])$/.exec(code)?.[1] ?? /^Digit(\d)$/.exec(code)?.[1];
  return ctrlText + (shift === "yes" ? "Shift+" : "") + (letter ?? KEY_NAMES[code] ?? code);
}

// The combos of a row that still reach it in the layout's merged map.
function liveCombos(row: KeyBinding, merged: KeyMap): string[] {
  return row.combos.filter((combo) => variantsOf(combo).every((key) => merged.get(key) === row));
}

const labelOf = (row: KeyBinding, tiers: SeekTiers) =>
  typeof row.label === "function" ? row.label(tiers) : t(row.label);

export interface HelpItem {
  label: string;
  keys: string[];
}
export interface HelpGroup {
  id: GroupId;
  label: string;
  items: HelpItem[];
}

export function keyHelp(layout: string = "quen", tiers: SeekTiers = presetOf(layout)): HelpGroup[] {
  const l = layoutOf(layout);
  const merged = MERGED[l];
  const items = new Map<GroupId, Map<string, HelpItem>>();
  for (const row of WALKED[l]) {
    const combos = liveCombos(row, merged);
    if (combos.length === 0) continue;
    const keys = row.display !== undefined ? [row.display] : combos.map(comboText).filter((k) => k !== "");
    const label = labelOf(row, tiers);
    let group = items.get(row.group);
    if (!group) items.set(row.group, (group = new Map()));
    const item = group.get(label);
    if (!item) group.set(label, { label, keys: [...new Set(keys)] });
    else for (const k of keys) if (!item.keys.includes(k)) item.keys.push(k);
  }
  return GROUPS.flatMap(({ id, label }) => {
    const group = items.get(id);
    return group && group.size > 0 ? [{ id, label: t(label), items: [...group.values()] }] : [];
  });
}

export function keyLabelFor<T extends KeyActionType>(
  type: T,
  layout: string = "quen",
  filter?: (action: Extract<KeyAction, { type: T }>) => boolean,
  tiers: SeekTiers = presetOf(layout),
): string {
  const l = layoutOf(layout);
  const merged = MERGED[l];
  for (const row of WALKED[l]) {
    const action = resolved(row.action, tiers);
    if (action.type !== type) continue;
    if (filter && !filter(action as Extract<KeyAction, { type: T }>)) continue;
    for (const combo of liveCombos(row, merged)) {
      const text = comboText(combo);
      if (text !== "") return text;
    }
  }
  return "";
}

// Keys typed into these belong to the field, never to the player.
export function isTextEntry(target: EventTarget | null): boolean {
  if (typeof Element === "undefined" || !(target instanceof Element)) return false;
  if (isTextField(target) || target.closest("select") !== null) return true;
  return target instanceof HTMLElement && target.isContentEditable;
}
