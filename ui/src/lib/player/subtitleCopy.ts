// Copying subtitle text, and looking a double-clicked subtitle word up in a web dictionary.
import { EngineApi, inShell, shellOp } from "../api/backend";
import { t } from "../i18n/i18n.svelte";
import { writeClipboard } from "../services/clipboard";
import { osd } from "../services/osd.svelte";
import { settings } from "../stores/settings.svelte";

const COPY_MESSAGE_MS = 1400;

// The dictionaries' search pages: host and path, and the query key the word goes in.
export const DICTIONARIES: Readonly<Record<string, { base: string; key: string }>> = {
  daum: { base: "https://dic.daum.net/search.do", key: "q" },
  naver: { base: "https://dict.naver.com/search.dict", key: "query" },
  google: { base: "https://www.google.com/search", key: "q" },
};

export async function copyText(text: string, message: string): Promise<boolean> {
  try {
    await writeClipboard(text);
    osd.show("info", message, COPY_MESSAGE_MS);
    return true;
  } catch {
    osd.show("info", t("복사하지 못했어요"), COPY_MESSAGE_MS);
    return false;
  }
}

export function cleanSubtitleText(text: string): string {
  return text
    .replace(/\{\\[^}]*\}/g, "")
    .replace(/\\[Nn]/g, " ")
    .replace(/[ \t]*(?:\r\n|\r|\n)[ \t]*/g, " ")
    .trim();
}

export async function copyCurrentSubtitle(): Promise<void> {
  if (!inShell) return;
  const read = (name: string) => EngineApi.get<unknown>(name).then((v) => (typeof v === "string" ? v : ""), () => "");
  const texts = await Promise.all([read("sub-text"), read("secondary-sub-text")]);
  const lines = texts.map(cleanSubtitleText).filter((s) => s !== "");
  if (lines.length === 0) {
    osd.show("info", t("지금 화면에 자막이 없어요"), COPY_MESSAGE_MS);
    return;
  }
  await copyText(lines.join("\n"), t("자막을 복사했어요"));
}

export function copyLine(text: string): Promise<boolean> {
  return copyText(cleanSubtitleText(text), t("대사를 복사했어요"));
}

const WORD_CHAR = /^[\p{L}\p{M}\p{N}'’-]$/u;
const EDGE_MARKS = /^['’-]+|['’-]+$/gu;

// The word around a UTF-16 offset, counted over code points; just after a word counts as on it.
export function wordAround(text: string, offset: number): string | null {
  const points = [...text];
  const starts: number[] = [];
  let at = 0;
  for (const p of points) {
    starts.push(at);
    at += p.length;
  }
  let i = starts.findIndex((s, k) => offset >= s && offset < s + (points[k] as string).length);
  const isWord = (k: number) => k >= 0 && k < points.length && WORD_CHAR.test(points[k] as string);
  if (i < 0 || !isWord(i)) {
    const before = i < 0 ? (offset >= at ? points.length - 1 : -1) : i - 1;
    if (!isWord(before)) return null;
    i = before;
  }
  let left = i;
  let right = i;
  while (isWord(left - 1)) left--;
  while (isWord(right + 1)) right++;
  const word = points.slice(left, right + 1).join("").replace(EDGE_MARKS, "");
  return word === "" ? null : word;
}

const SELECTABLE = ["-webkit-user-select", "user-select"] as const;

// WebKit gives no text position in text that cannot be selected, and the page selects nothing
// by default: the element under the point is made selectable for this one reading.
function caretAt(x: number, y: number): Range | null {
  const range = document.caretRangeFromPoint?.(x, y) ?? null;
  if (range?.startContainer.nodeType === Node.TEXT_NODE) return range;
  const el = document.elementFromPoint(x, y);
  if (!(el instanceof HTMLElement)) return range;
  const before = SELECTABLE.map((name) => [el.style.getPropertyValue(name), el.style.getPropertyPriority(name)] as const);
  for (const name of SELECTABLE) el.style.setProperty(name, "text", "important");
  try {
    return document.caretRangeFromPoint?.(x, y) ?? range;
  } finally {
    SELECTABLE.forEach((name, i) => {
      const [value, priority] = before[i]!;
      if (value) el.style.setProperty(name, value, priority);
      else el.style.removeProperty(name);
    });
  }
}

export function wordAt(x: number, y: number): string | null {
  const range = caretAt(x, y);
  const node = range?.startContainer;
  if (!range || !node || node.nodeType !== Node.TEXT_NODE) return null;
  return wordAround((node as Text).data, range.startOffset);
}

export function dictionaryUrl(dictionary: string, word: string): string | null {
  const entry = Object.hasOwn(DICTIONARIES, dictionary) ? DICTIONARIES[dictionary] : undefined;
  const w = word.trim();
  if (!entry || w === "") return null;
  return `${entry.base}?${entry.key}=${encodeURIComponent(w)}`;
}

export async function lookUpWord(word: string | null): Promise<void> {
  if (!word) return;
  const url = dictionaryUrl(settings.value.subDict ?? "off", word);
  const copied = await copyText(
    word,
    url ? t("‘{word}’ 복사 · 사전을 열어요", { word }) : t("‘{word}’ 복사했어요", { word }),
  );
  if (url && copied) await shellOp("opener", "open_url", { url }).catch(() => {});
}
