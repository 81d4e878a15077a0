// The now-playing bar's values, derived from what plays, apart from the component for tests.
import { clockTime } from "../lib/format";
import { t } from "../lib/i18n/i18n.svelte";
import { LIVE_WINDOW } from "../lib/player/clock";
import type { MediaKind } from "../lib/player/player.svelte";

export const isRadio = (kind: MediaKind) => kind === "radio";
export const isStream = (kind: MediaKind) => kind === "radio" || kind === "live";
export const hasScreen = (kind: MediaKind) => kind === "video" || kind === "live";

// Seconds a press of the back and forward buttons moves.
export function backStep(kind: MediaKind, seekStep: number): number {
  if (isStream(kind)) return 30;
  return kind === "video" ? seekStep : 15;
}

export function forwardStep(kind: MediaKind, seekStep: number): number {
  if (isStream(kind)) return 30;
  return kind === "video" ? seekStep : 30;
}

const joined = (...parts: string[]) => parts.filter((p) => p !== "").join(" · ");

export interface LineInput {
  kind: MediaKind;
  source: string;
  stationName: string;
  streamTitle: string;
  atLive: boolean;
}

export function secondLine(p: LineInput): string {
  if (p.kind === "radio") {
    const name = p.source || p.stationName;
    if (p.streamTitle) return joined(p.streamTitle, name);
    return joined(name, p.atLive ? t("실시간") : t("타임시프트"));
  }
  if (p.kind === "live") return joined(p.source, t("실시간"));
  if (p.source) return p.source;
  return p.kind === "video" ? t("영상") : t("오디오");
}

export const progressValue = (time: number, duration: number) => (duration > 0 ? Math.min(1, Math.max(0, time / duration)) : 0);

export const shiftValue = (behind: number) => 1 - Math.min(behind, LIVE_WINDOW) / LIVE_WINDOW;

export const volumeValue = (volume: number, mute: boolean) => (mute ? 0 : Math.min(1, Math.max(0, volume / 100)));

export function volumeIcon(volume: number, mute: boolean): string {
  if (mute || volume <= 0) return "mute";
  return volume < 50 ? "volume-low" : "volume";
}

export const volumeText = (volume: number) => `${Math.round(volume)}%`;

export const shiftText = (atLive: boolean, behind: number) =>
  atLive ? t("실시간") : t("{time} 늦게", { time: clockTime(behind) });

// One wheel notch over the volume controls: five up or down.
export const wheelVolume = (volume: number, deltaY: number) => (deltaY < 0 ? volume + 5 : deltaY > 0 ? volume - 5 : volume);

export function progressText(time: number, duration: number): string {
  const hours = duration >= 3600;
  return `${clockTime(time, hours)} / ${clockTime(duration, hours)}`;
}

export function repeatLabel(repeat: string): string {
  if (repeat === "one") return t("한 곡 반복");
  if (repeat === "all") return t("전체 반복");
  return t("반복 안 함");
}
