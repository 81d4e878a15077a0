// The start modes, switching the start screen, and what "tv" and "radio" play on their own at start.
import { inShell } from "../lib/api/backend";
import type { HistoryEntry, LiveChannel } from "../lib/api/types";
import { hub as hubStore } from "../lib/hub/hub.svelte";
import { play as playStore } from "../lib/hub/play.svelte";
import { player as playerStore } from "../lib/player/player.svelte";
import { nav as navStore, type ViewId } from "../lib/stores/nav.svelte";
import { settings as settingsStore, type SettingsPatch } from "../lib/stores/settings.svelte";
import { textKey } from "../lib/i18n/i18n.svelte";

export type StartModeId = "home" | "player" | "music" | "tv" | "radio";

export interface StartMode {
  id: StartModeId;
  label: string;
  description: string;
  view: ViewId;
}

// Labels and descriptions are text keys, looked up where they are shown ("TV" reads the same
// in every language).
export const START_MODES: readonly StartMode[] = [
  { id: "home", label: textKey("홈"), description: textKey("이어보기·라디오·팟캐스트를 한 화면에"), view: "home" },
  { id: "player", label: textKey("플레이어"), description: textKey("팟플레이어처럼 가볍게, 플레이어만 바로"), view: "launcher" },
  { id: "music", label: textKey("음악"), description: textKey("내 앨범이 바로 보여요"), view: "music" },
  { id: "tv", label: "TV", description: textKey("마지막 채널이 바로 나와요"), view: "live" },
  { id: "radio", label: textKey("라디오"), description: textKey("듣던 방송을 이어서 틀어요"), view: "radio" },
];

export const RECENT_WINDOW_MS = 2_592_000_000;

export function modeView(mode: string): ViewId {
  return START_MODES.find((m) => m.id === mode)?.view ?? "home";
}

// The newest entry of the kind that is younger than the window.
export function lastEntryOf(history: readonly HistoryEntry[], kind: string, now: number): HistoryEntry | null {
  let best: HistoryEntry | null = null;
  for (const entry of history) {
    if (entry.kind !== kind || !(now - entry.updatedAt < RECENT_WINDOW_MS)) continue;
    if (!best || entry.updatedAt > best.updatedAt) best = entry;
  }
  return best;
}

export function lowestWorkingChannel(channels: readonly LiveChannel[]): LiveChannel | null {
  let best: LiveChannel | null = null;
  for (const channel of channels) if (channel.status === "ok" && (!best || channel.number < best.number)) best = channel;
  return best;
}

export interface StartScreenDeps {
  inShell: boolean;
  settings: { update(patch: SettingsPatch): Promise<void> };
  nav: { go(view: ViewId): void };
  player: { readonly url: string | null; readonly idle: boolean };
  history: { load(): Promise<void>; readonly data: readonly HistoryEntry[] };
  channels: { load(): Promise<void>; readonly data: readonly LiveChannel[] };
  playHistory: (entry: HistoryEntry) => Promise<void>;
  playChannel: (channel: LiveChannel) => Promise<void>;
  now: () => number;
}

export function createStartScreen(d: StartScreenDeps) {
  const busy = () => d.player.url !== null && !d.player.idle;

  async function autoplayStart(mode: string): Promise<void> {
    if (!d.inShell || (mode !== "tv" && mode !== "radio") || busy()) return;
    await d.history.load().catch(() => {});
    if (busy()) return;
    const entry = lastEntryOf(d.history.data, mode === "tv" ? "live" : "radio", d.now());
    if (entry) {
      await d.playHistory(entry);
      return;
    }
    if (mode !== "tv") return;
    await d.channels.load().catch(() => {});
    const channel = lowestWorkingChannel(d.channels.data);
    if (channel && !busy()) await d.playChannel(channel);
  }

  async function switchStartScreen(mode: string, autoplay = true): Promise<void> {
    await d.settings.update({ startMode: mode as SettingsPatch["startMode"] });
    d.nav.go(modeView(mode));
    if (autoplay) await autoplayStart(mode);
  }

  return { autoplayStart, switchStartScreen };
}

export const startScreen = createStartScreen({
  inShell,
  settings: settingsStore,
  nav: navStore,
  player: playerStore,
  history: hubStore.history,
  channels: hubStore.channels,
  playHistory: (entry) => playStore.playHistory(entry),
  playChannel: (channel) => playStore.playChannel(channel),
  now: () => Date.now(),
});
