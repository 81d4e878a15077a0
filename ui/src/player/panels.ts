// What the side panels decide, apart from their components.
import type { LiveChannel } from "../lib/api/types";
import { t } from "../lib/i18n/i18n.svelte";
import { searchIndexOf } from "../lib/search/fuzzy";
import { sortByNumber } from "../live/live";

export interface Device {
  name: string;
  description?: string;
}

// The engine's device list, named entries only, with "auto" first when the engine has none.
export function outputDevices(list: unknown): Device[] {
  const named = (Array.isArray(list) ? list : []).filter(
    (d): d is Device => typeof d === "object" && d !== null && typeof (d as Device).name === "string",
  );
  return named.some((d) => d.name === "auto") ? named : [{ name: "auto", description: "" }, ...named];
}

export function selectedDevice(devices: readonly Device[], setting: string | undefined): string {
  return setting && devices.some((d) => d.name === setting) ? setting : "auto";
}

// The picture panel: its arrows, and its sliders' positions mapped to the store's values.
export const PANS = [
  { arrow: "←", place: "left", dx: -1, dy: 0, label: "화면을 왼쪽으로", tip: "왼쪽으로" },
  { arrow: "↑", place: "up", dx: 0, dy: -1, label: "화면을 위로", tip: "위로" },
  { arrow: "↓", place: "down", dx: 0, dy: 1, label: "화면을 아래로", tip: "아래로" },
  { arrow: "→", place: "right", dx: 1, dy: 0, label: "화면을 오른쪽으로", tip: "오른쪽으로" },
] as const;

const snap = (value: number, lo: number, hi: number, step: number) =>
  Math.min(hi, Math.max(lo, Math.round(value / step) * step));

export const fromZoomSlider = (x: number) => snap(50 + x * 250, 50, 300, 5);
export const fromColorSlider = (x: number) => snap(-100 + x * 200, -100, 100, 1) || 0;
export const colorText = (value: number) => (value > 0 ? `+${value}` : String(value));
export const cropSize = (crop: string) => crop.split("+")[0] ?? "";

export function aspectTip(id: string, label: string): string {
  if (id === "fill") return t("가장자리를 잘라 화면을 꽉 채워요");
  if (id === "auto") return t("영상 원래 비율");
  return t("{ratio} 비율로 보기", { ratio: label });
}

const channelTexts = (c: LiveChannel) => [c.name, String(c.number), c.category, c.now ?? ""];

// The channel panel's rows: by number, those the search finds, and the playing one among them.
export function channelRows(channels: readonly LiveChannel[], query: string, url: string | null) {
  const shown = sortByNumber(channels).filter(searchIndexOf(channels, channelTexts).matcher(query));
  return { shown, current: url === null ? -1 : shown.findIndex((c) => c.streamUrl === url), total: channels.length };
}

// One row on, stopping at either end; from no row, the first.
export const clampRow = (active: number, count: number, step: 1 | -1) =>
  count === 0 ? -1 : active < 0 ? 0 : Math.min(count - 1, Math.max(0, active + step));

// A text with <b>…</b> marks as plain and bold runs, drawn without markup from the text.
export function boldParts(text: string): Array<{ text: string; bold: boolean }> {
  return text
    .split(/<b>(.*?)<\/b>/)
    .map((part, i) => ({ text: part, bold: i % 2 === 1 }))
    .filter((p) => p.text !== "");
}

// The subtitle timing counts as changed from 0.05 s of delay, or any speed off 1.
export const syncAdjusted = (delay: number, speed: number) => Math.abs(delay) >= 0.05 || Math.abs(speed - 1) > 0.000001;
