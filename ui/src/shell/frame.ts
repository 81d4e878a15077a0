// The frame's keys, its refresh and its context menu.
import { hasContributions, hooks, runCloseWindow, runRefresh } from "../lib/app/hooks";
import { windowOps } from "../lib/app/windowOps";
import { t, textKey } from "../lib/i18n/i18n.svelte";
import type { MenuEntry } from "../lib/services/contextMenu.svelte";
import { isTextField } from "../lib/services/guard";
import { toasts } from "../lib/services/toasts.svelte";
import { nav, sidebar } from "../lib/stores/nav.svelte";
import { settings } from "../lib/stores/settings.svelte";

export function refresh(): void {
  runRefresh(nav.view);
  toasts.show(t("새로 고쳤어요"));
}

interface FrameKey {
  matches: (e: KeyboardEvent) => boolean;
  always?: boolean;
  run: () => void;
}

const ctrl = (e: KeyboardEvent) => (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey;

const FRAME_KEYS: FrameKey[] = [
  {
    matches: (e) => ctrl(e) && e.key.toLowerCase() === "k",
    always: true,
    run: () => (nav.commandPaletteOpen = !nav.commandPaletteOpen),
  },
  { matches: (e) => e.key === "F5" && !e.ctrlKey, run: refresh },
  { matches: (e) => ctrl(e) && e.code === "KeyB", run: () => sidebar.toggle() },
  { matches: (e) => ctrl(e) && e.key.toLowerCase() === "o", run: () => void hooks.pickAndOpenFiles?.() },
];

export function onFrameKey(e: KeyboardEvent): void {
  const key = FRAME_KEYS.find((k) => k.matches(e));
  if (!key) return;
  if (!key.always && (nav.playerOpen || nav.commandPaletteOpen)) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  key.run();
}

export const START_MODES = [
  { mode: "home", label: textKey("홈") },
  { mode: "player", label: textKey("플레이어") },
  { mode: "music", label: textKey("음악") },
  { mode: "tv", label: "TV" },
  { mode: "radio", label: textKey("라디오") },
] as const;

function startScreenName(): string {
  const mode = settings.value.startMode === "ask" ? "home" : settings.value.startMode;
  const found = START_MODES.find((m) => m.mode === mode);
  return found ? t(found.label) : "";
}

export async function switchStartScreen(mode: string, autoplay = true): Promise<void> {
  if (hooks.switchStartScreen) return hooks.switchStartScreen(mode, autoplay);
  await settings.update({ startMode: mode as typeof settings.value.startMode });
}

export async function quit(): Promise<void> {
  if (hasContributions("closeWindow")) return runCloseWindow();
  await windowOps.close();
}

export function frameMenu(): MenuEntry[] {
  const recent = hooks.recentMenu?.() ?? [];
  return [
    { label: t("파일 열기…"), hint: "Ctrl+O", run: () => void hooks.pickAndOpenFiles?.() },
    { label: t("폴더 열기…"), run: () => void hooks.openFolderDialog?.() },
    { label: t("검색하거나 주소로 재생…"), hint: "Ctrl+K", run: () => (nav.commandPaletteOpen = true) },
    { label: t("최근 재생"), children: recent, disabled: recent.length === 0 },
    "sep",
    { label: t("새로 고침"), hint: "F5", run: refresh },
    {
      label: sidebar.collapsed ? t("메뉴 펼치기") : t("메뉴 접기"),
      hint: "Ctrl+B",
      run: () => sidebar.toggle(),
    },
    {
      label: t("시작 화면"),
      hint: startScreenName(),
      children: START_MODES.map(({ mode, label }) => ({
        label: t(label),
        radio: true,
        checked: (settings.value.startMode === "ask" ? "home" : settings.value.startMode) === mode,
        // The frame only changes the setting; the player's own menu may start the content.
        run: () => void switchStartScreen(mode, false),
      })),
    },
    { label: t("파일 연결 (기본 플레이어로)…"), run: () => void hooks.assocSetup?.() },
    "sep",
    { label: t("설정…"), run: () => nav.go("settings") },
    { label: t("끝내기"), hint: "Alt+F4", run: () => void quit() },
  ];
}

export function wantsFrameMenu(e: MouseEvent): boolean {
  return !e.defaultPrevented && !isTextField(e.target);
}
