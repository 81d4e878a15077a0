// The live TV screen's lists and rules, apart from the components for tests.
import type { HistoryEntry, LiveChannel, ReplayItem, ReplayShow } from "../lib/api/types";
import { textHash } from "../lib/format";
import { orderBy } from "../lib/reorder";
import { searchIndexOf } from "../lib/search/fuzzy";

export const ALL = "전체";
export const FAVOURITES = "즐겨찾기";
export const MOVIES = "영화";

// A filter chip: one of the fixed chips, or a partner's category or kind, which may itself read
// "전체" or "영화". The two never share a key.
export type Chip = { fixed: typeof ALL | typeof FAVOURITES | typeof MOVIES } | { category: string };
export const ALL_CHIP: Chip = { fixed: ALL };
export const FAVOURITES_CHIP: Chip = { fixed: FAVOURITES };
export const MOVIES_CHIP: Chip = { fixed: MOVIES };
export const chipKey = (chip: Chip) => ("fixed" in chip ? `fixed:${chip.fixed}` : `category:${chip.category}`);
export const sameChip = (a: Chip, b: Chip) => chipKey(a) === chipKey(b);
const isFixed = (chip: Chip, fixed: string) => "fixed" in chip && chip.fixed === fixed;
const categoryOf = (chip: Chip) => ("category" in chip ? chip.category : null);
export const categoryChips = (names: readonly string[]): Chip[] => names.map((category) => ({ category }));
export const RECENT_MAX = 5;
export const DIGIT_MS = 1200;

export function sortByNumber(data: readonly LiveChannel[]): LiveChannel[] {
  return data.map((c, i) => ({ c, i })).sort((a, b) => a.c.number - b.c.number || a.i - b.i).map((x) => x.c);
}

export function liveCategories(sorted: readonly LiveChannel[]): string[] {
  const seen = new Set<string>();
  for (const c of sorted) {
    const category = (c.category ?? "").trim();
    if (category !== "") seen.add(category);
  }
  return [...seen];
}

const channelTexts = (c: LiveChannel) => [c.name, String(c.number), c.category];
const showTexts = (s: ReplayShow) => [s.name, s.kind];
const filmTexts = (f: ReplayItem) => [f.title, f.year === null || f.year === undefined ? "" : String(f.year)];

export function shownChannels(sorted: readonly LiveChannel[], chip: Chip, find: string, favourites: readonly string[]): LiveChannel[] {
  const favs = new Set(favourites);
  const onFavourites = isFixed(chip, FAVOURITES);
  const category = categoryOf(chip);
  const found = searchIndexOf(sorted, channelTexts).matcher(find);
  const filtered = sorted.filter(
    (c) =>
      (isFixed(chip, ALL) || (onFavourites ? favs.has(c.id) : c.category === category)) &&
      found(c),
  );
  return onFavourites ? orderBy(filtered, favourites, (c) => c.id) : filtered;
}

export function stageChannel(shown: readonly LiveChannel[], selectedId: string | null, playing: LiveChannel | null): LiveChannel | null {
  return (
    shown.find((c) => c.id === selectedId) ?? playing ?? shown.find((c) => c.status === "ok") ?? shown[0] ?? null
  );
}

// Arrow keys step through the shown list and stop at its ends.
export function stepChannel(shown: readonly LiveChannel[], stage: LiveChannel | null, direction: 1 | -1): LiveChannel | null {
  const at = stage ? shown.findIndex((c) => c.id === stage.id) : -1;
  if (at < 0) return shown[0] ?? null;
  return shown[Math.min(shown.length - 1, Math.max(0, at + direction))] ?? null;
}

// The typed channel number keeps its last three digits.
export const pushDigit = (buffer: string, digit: string) => (buffer + digit).slice(-3);

export const channelByNumber = (sorted: readonly LiveChannel[], buffer: string) =>
  buffer === "" ? null : (sorted.find((c) => c.number === Number(buffer)) ?? null);

export function recentChannels(history: readonly HistoryEntry[], sorted: readonly LiveChannel[]): LiveChannel[] {
  const byUrl = new Map(sorted.map((c) => [c.streamUrl, c]));
  const out: LiveChannel[] = [];
  for (const entry of history) {
    if (entry.kind !== "live") continue;
    const channel = byUrl.get(entry.url);
    if (!channel || out.includes(channel)) continue;
    out.push(channel);
    if (out.length === RECENT_MAX) break;
  }
  return out;
}

export function channelGradient(name: string): string {
  const h = textHash(name);
  return `linear-gradient(${160 + (h % 30)}deg, hsl(222 14% ${12 + (h % 5)}%) 0%, hsl(222 16% 7%) 70%)`;
}

export const two = (n: number) => String(n).padStart(2, "0");

export const withoutErrorWord = (text: string) => text.replace(/^Error:\s*/, "");

export function replayKinds(shows: readonly ReplayShow[]): string[] {
  const seen = new Set<string>();
  for (const s of shows) if (s.kind && s.kind.trim() !== "") seen.add(s.kind);
  return [...seen];
}

export function replayShows(shows: readonly ReplayShow[], chip: Chip, find: string): ReplayShow[] {
  if (isFixed(chip, MOVIES)) return [];
  const kind = categoryOf(chip);
  const found = searchIndexOf(shows, showTexts).matcher(find);
  return shows.filter((s) => (isFixed(chip, ALL) || s.kind === kind) && found(s));
}

export function replayFilms(films: readonly ReplayItem[], chip: Chip, find: string): ReplayItem[] {
  if (!isFixed(chip, ALL) && !isFixed(chip, MOVIES)) return [];
  return films.filter(searchIndexOf(films, filmTexts).matcher(find));
}

// YouTube's thumbnails fill their square; other logos are fitted inside.
export const logoFit = (logo: string) => (/^https?:\/\/(?:i\d?\.ytimg\.com|img\.youtube\.com)\//i.test(logo) ? "cover" : "contain");
