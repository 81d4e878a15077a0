// The radio screen's lists, formats and level math, apart from the components for tests.
import type { Station } from "../lib/api/types";
import { CATEGORIES, inCategory, usedCategories, type Category } from "../lib/hub/edits.svelte";
import { moveBeside, orderBy } from "../lib/reorder";
import { searchIndexOf } from "../lib/search/fuzzy";

export const ALL = "전체";
export const FAVOURITES = "즐겨찾기";

export interface ListSettings {
  radioFavorites: readonly string[];
  radioOrder: readonly string[];
}

const byId = (s: Station) => s.id;
const frequencyText = (s: Pick<Station, "frequency">) => (s.frequency === undefined || s.frequency === null ? "" : String(s.frequency));

// Step 1: the hub's stations in the favourites' order or the user's order of the whole list.
export function baseList(data: readonly Station[], category: string, s: ListSettings): Station[] {
  return orderBy(data, category === FAVOURITES ? s.radioFavorites : s.radioOrder, byId);
}

const stationTexts = (s: Station) => [s.name, s.genre, frequencyText(s)];

export function kboxList(data: readonly Station[], category: string, find: string, s: ListSettings): Station[] {
  const favs = new Set(s.radioFavorites);
  const found = searchIndexOf(data, stationTexts).matcher(find);
  return baseList(data, category, s).filter((station) => {
    if (category === FAVOURITES && !favs.has(station.id)) return false;
    if (category !== ALL && category !== FAVOURITES && !inCategory(station, category as Category)) return false;
    return found(station);
  });
}

export function categoryChips(data: readonly Station[]): string[] {
  return [ALL, FAVOURITES, ...usedCategories(data)];
}

export const isCategory = (label: string): label is Category => (CATEGORIES as readonly string[]).includes(label);

// A move of one tile beside another: the favourites' order, or the order of the whole base list.
export function movedOrder(
  data: readonly Station[],
  category: string,
  s: ListSettings,
  id: string,
  target: string,
  after: boolean,
): { key: "radioFavorites" | "radioOrder"; ids: string[] } {
  if (category === FAVOURITES) return { key: "radioFavorites", ids: moveBeside(s.radioFavorites, id, target, after) };
  return { key: "radioOrder", ids: moveBeside(baseList(data, category, s).map(byId), id, target, after) };
}

// The tile's second line: frequency, then failure or genre and a foreign country.
export function tileSubtitle(station: Station, failed: boolean, failedText: string): { frequency: string; rest: string } {
  const frequency = frequencyText(station).trim();
  if (failed) return { frequency, rest: failedText };
  const parts = [station.genre?.trim() ?? ""];
  const country = station.country?.trim() ?? "";
  if (station.source === "radio-browser" && country !== "" && country.toUpperCase() !== "KR") parts.push(country);
  return { frequency, rest: parts.filter((p) => p !== "").join(" · ") };
}

// A frequency that holds a letter stands as it is; a bare number is in MHz.
export function frequencyLabel(station: Pick<Station, "frequency">): string {
  const f = frequencyText(station).trim();
  if (f === "") return "";
  return /\p{L}/u.test(f) ? f : `${f} MHz`;
}

// Recording sizes have a format of their own.
export function recordingSize(bytes: number): string {
  if (!(bytes > 0)) return "0 KB";
  if (bytes < 1_048_576) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1_048_576).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function recordingDate(ms: number, locale: string, tag: string): string {
  const d = new Date(ms);
  if (locale === "ko") return `${d.getFullYear()}. ${d.getMonth() + 1}. ${d.getDate()}. ${two(d.getHours())}:${two(d.getMinutes())}`;
  return new Intl.DateTimeFormat(tag, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(d);
}

// The level meter: a dB reading on a 42 dB scale from −48.
export function level(db: number): number {
  if (!Number.isFinite(db)) return 0;
  return Math.min(1, Math.max(0, (db + 48) / 42));
}

const finite = (v: unknown): number | undefined => {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) ? n : undefined;
};

// The RMS and peak of one astats reading, overall figures first, else the first channel's.
export function readLevels(meta: unknown): { rms: number; peak: number } | null {
  if (!meta || typeof meta !== "object") return null;
  const m = meta as Record<string, unknown>;
  const rms = finite(m["lavfi.astats.Overall.RMS_level"]) ?? finite(m["lavfi.astats.1.RMS_level"]);
  if (rms === undefined) return null;
  const peak = finite(m["lavfi.astats.Overall.Peak_level"]) ?? finite(m["lavfi.astats.1.Peak_level"]) ?? rms;
  return { rms, peak };
}

export function meterStep(value: number, peak: number, reading: { rms: number; peak: number }): { value: number; peak: number } {
  const target = level(reading.rms);
  const next = value + (target - value) * (target > value ? 0.6 : 0.25);
  return { value: next, peak: Math.max(level(reading.peak), peak * 0.92) };
}

// The bars' fixed shape: a bell across the row and a jitter per bar.
export const barWeight = (i: number, n: number) => 0.55 + 0.45 * Math.sin((Math.PI * (i + 0.5)) / n);
export const barJitter = (i: number) => ((i * 7919) % 97) / 97;
