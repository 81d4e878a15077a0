// Shared text formatters; their words come from the page's dictionaries.
import { i18n, t } from "./i18n/i18n.svelte";

const MINUS = "\u2212";

export function clockTime(seconds: number, forceHours = false): string {
  if (!Number.isFinite(seconds)) return "0:00";
  const whole = Math.floor(Math.abs(seconds));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, "0");
  const body = h > 0 || forceHours ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
  return seconds < 0 && whole > 0 ? MINUS + body : body;
}

export function timeLeft(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return "";
  if (seconds < 60) return t("곧 끝나요");
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  return h > 0 ? t("{h}시간 {m}분 남음", { h, m }) : t("{m}분 남음", { m });
}

// The total is rounded to whole minutes first, so 59.5 minutes read as one hour, not "60분".
export function length(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return "";
  const total = Math.max(1, Math.round(seconds / 60));
  const h = Math.floor(total / 60);
  const m = total % 60;
  if (h === 0) return t("{m}분", { m });
  return m === 0 ? t("{h}시간", { h }) : t("{h}시간 {m}분", { h, m });
}

// Dates in the page's languages, written as Intl writes them (the tests hold them to it): the
// first Intl date format of a run starts ICU, which held WebKit's first screen back by ~15 ms,
// and every toLocaleDateString call builds a new formatter there.
interface DateWords {
  // "Sep 6", "9월 6일"
  short(date: Date): string;
  // "Sunday, September 6", "9월 6일 일요일"
  line(date: Date): string;
}

const EN_MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const EN_WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const KO_WEEKDAYS = ["일요일", "월요일", "화요일", "수요일", "목요일", "금요일", "토요일"];
const JA_WEEKDAYS = ["日曜日", "月曜日", "火曜日", "水曜日", "木曜日", "金曜日", "土曜日"];
const ZH_WEEKDAYS = ["星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"];

const hanMonthDay = (date: Date) => `${date.getMonth() + 1}月${date.getDate()}日`;
const hanWords = (weekdays: readonly string[]): DateWords => ({
  short: hanMonthDay,
  line: (date) => hanMonthDay(date) + weekdays[date.getDay()],
});
const KO_WORDS: DateWords = {
  short: (date) => `${date.getMonth() + 1}월 ${date.getDate()}일`,
  line: (date) => `${KO_WORDS.short(date)} ${KO_WEEKDAYS[date.getDay()]}`,
};
const DATE_WORDS: Readonly<Record<string, DateWords>> = {
  "ko-KR": KO_WORDS,
  "en-US": {
    short: (date) => `${EN_MONTHS[date.getMonth()]!.slice(0, 3)} ${date.getDate()}`,
    line: (date) => `${EN_WEEKDAYS[date.getDay()]}, ${EN_MONTHS[date.getMonth()]} ${date.getDate()}`,
  },
  "ja-JP": hanWords(JA_WEEKDAYS),
  "zh-CN": hanWords(ZH_WEEKDAYS),
};

// Any other tag reads as Korean, as tagOf falls back to it.
const dateWords = (tag: string): DateWords => DATE_WORDS[tag] ?? KO_WORDS;

function dayNumber(time: number): number {
  const d = new Date(time);
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86_400_000);
}

export function day(time: number, now = Date.now()): string {
  const ago = dayNumber(now) - dayNumber(time);
  if (ago <= 0) return t("오늘");
  if (ago === 1) return t("어제");
  if (ago <= 6) return t("{n}일 전", { n: ago });
  return dateWords(i18n.tag).short(new Date(time));
}

export function speed(rate: number): string {
  const text = Number.isInteger(rate) ? rate.toFixed(1) : String(Math.round(rate * 100) / 100);
  return `${text}×`;
}

const GREETINGS: ReadonlyArray<readonly [number, number, string]> = [
  [5, 11, "좋은 아침이에요"],
  [12, 17, "좋은 오후예요"],
  [18, 21, "좋은 저녁이에요"],
];

export function greeting(now = new Date()): string {
  const hour = now.getHours();
  const found = GREETINGS.find(([from, to]) => hour >= from && hour <= to);
  return t(found ? found[2] : "좋은 밤이에요");
}

export function dateLine(now = new Date()): string {
  return dateWords(i18n.tag).line(now);
}

const BRAND_WORD = /^(?=.*[A-Za-z])[A-Za-z0-9+&.-]+$/;
const FILLER_WORDS = new Set(["fm", "am", "tv", "radio", "hd"]);
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/gu;

export function monogram(name: string): string {
  const words = name.split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  const brand = (w: string) =>
    BRAND_WORD.test(w) && !(words.length > 1 && FILLER_WORDS.has(w.toLowerCase()));
  const brands = words.filter(brand);
  const first = brands[0];
  let picked: string | undefined;
  if (first !== undefined) {
    const later = first === words[0] ? brands.slice(1).find((w) => w.length >= 3 && w.length <= 5) : undefined;
    picked = later ?? first.slice(0, 5);
    return picked === picked.toLowerCase() ? picked.toUpperCase() : picked;
  }
  const letters = (words[0] ?? "").match(LETTER_OR_DIGIT);
  return letters ? letters.slice(0, 2).join("") : "?";
}

export function initial(text: string): string {
  const found = text.match(/[\p{L}\p{N}]/u);
  return found ? found[0].toUpperCase() : "?";
}

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function size(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const text = unit === 0 || value >= 100 ? String(Math.round(value)) : value.toFixed(1);
  return `${text} ${SIZE_UNITS[unit]}`;
}

export { baseName } from "./paths";

export function isLocalPath(text: string): boolean {
  return !/^[a-z][a-z0-9+.-]*:\/\//i.test(text) || /^file:/i.test(text);
}

export function textHash(text: string): number {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193);
  }
  return hash >>> 0;
}

export function progressFraction(position: number, duration: number): number {
  if (!(position > 0 && duration > 0)) return 0;
  return Math.min(1, Math.max(0, position / duration));
}

export function canResume(position: number, duration: number): boolean {
  return duration > 0 && position > 5 && position < duration * 0.95 && duration - position > 30;
}
