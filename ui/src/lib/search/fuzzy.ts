// The page's one fuzzy matcher: letters in a row with blanks ignored on both sides, and a Korean
// initial consonant standing for any syllable that begins with it ("ㅇㅅ" finds "영상").

export interface Match {
  score: number;
  // The matched range of the text in its NFC form, in UTF-16 units; empty when a keyword matched.
  start: number;
  end: number;
}

export interface Matchable {
  title: string;
  keywords?: readonly string[];
}

export type Matched<T> = T & { match: Match };

// The 19 initial consonants in syllable order, as compatibility letters.
const INITIALS = "ㄱㄲㄴㄷㄸㄹㅁㅂㅃㅅㅆㅇㅈㅉㅊㅋㅌㅍㅎ";
const SYLLABLE_FIRST = 0xac00;
const SYLLABLE_LAST = 0xd7a3;
const SYLLABLES_PER_INITIAL = 588;
const JAMO_FIRST = 0x3131;
const JAMO_LAST = 0x314e;
const WORD_BREAKS = new Set(["·", "-", "_", "/", "("]);
const WHITESPACE = /\s/u;

const SCORE_EXACT = 400;
const SCORE_INITIALS = 250;
const BONUS_WHOLE = 600;
const BONUS_PREFIX = 300;
const BONUS_WORD_START = 150;
const MAX_POSITION_PENALTY = 50;
const TITLE_BONUS = 20;
const KEYWORD_PENALTY = 300;

interface Normalized {
  nfc: string;
  // One code point per entry, lower-cased, whitespace removed.
  chars: string[];
  // For each entry: where its code point starts in `nfc`, and how long it is there.
  at: number[];
  len: number[];
}

function normalize(text: string): Normalized {
  const nfc = text.normalize("NFC");
  const chars: string[] = [];
  const at: number[] = [];
  const len: number[] = [];
  let offset = 0;
  for (const ch of nfc) {
    if (!WHITESPACE.test(ch)) {
      // A letter that lower-cases to several code points keeps them all at its own position.
      for (const lower of ch.toLowerCase()) {
        if (WHITESPACE.test(lower)) continue;
        chars.push(lower);
        at.push(offset);
        len.push(ch.length);
      }
    }
    offset += ch.length;
  }
  return { nfc, chars, at, len };
}

function initialOf(ch: string): string | null {
  const code = ch.codePointAt(0) ?? 0;
  if (code < SYLLABLE_FIRST || code > SYLLABLE_LAST) return null;
  return INITIALS[Math.floor((code - SYLLABLE_FIRST) / SYLLABLES_PER_INITIAL)] ?? null;
}

function isInitialLetter(ch: string): boolean {
  const code = ch.codePointAt(0) ?? 0;
  return code >= JAMO_FIRST && code <= JAMO_LAST && INITIALS.includes(ch);
}

// 0: no fit; 1: every character equal; 2: at least one through its initial consonant.
function fitsAt(text: string[], query: string[], position: number): 0 | 1 | 2 {
  let viaInitial = false;
  for (let i = 0; i < query.length; i++) {
    const q = query[i] as string;
    const c = text[position + i] as string;
    if (q === c) continue;
    if (isInitialLetter(q) && initialOf(c) === q) {
      viaInitial = true;
      continue;
    }
    return 0;
  }
  return viaInitial ? 2 : 1;
}

// Whitespace or a separator before the match's first character, in the text with its blanks.
function startsWord(nfc: string, offset: number): boolean {
  const low = nfc.charCodeAt(offset - 1);
  const pair = low >= 0xdc00 && low <= 0xdfff && offset >= 2;
  const before = nfc.slice(pair ? offset - 2 : offset - 1, offset);
  return WHITESPACE.test(before) || WORD_BREAKS.has(before);
}

export function fuzzyMatch(text: string, query: string): Match | null {
  const q = normalize(query).chars;
  if (q.length === 0) return { score: 1, start: 0, end: 0 };
  const n = normalize(text);
  if (q.length > n.chars.length) return null;
  for (let position = 0; position + q.length <= n.chars.length; position++) {
    const fit = fitsAt(n.chars, q, position);
    if (fit === 0) continue;
    let score = fit === 1 ? SCORE_EXACT : SCORE_INITIALS;
    const start = n.at[position] as number;
    if (position === 0) score += q.length === n.chars.length ? BONUS_WHOLE : BONUS_PREFIX;
    else if (startsWord(n.nfc, start)) score += BONUS_WORD_START;
    score -= Math.min(position, MAX_POSITION_PENALTY);
    const last = position + q.length - 1;
    return { score, start, end: (n.at[last] as number) + (n.len[last] as number) };
  }
  return null;
}

export function matchEntry(row: Matchable, query: string): Match | null {
  const title = fuzzyMatch(row.title, query);
  let best: Match | null = title ? { ...title, score: title.score + TITLE_BONUS } : null;
  for (const keyword of row.keywords ?? []) {
    const hit = fuzzyMatch(keyword, query);
    if (!hit) continue;
    const score = Math.max(1, hit.score - KEYWORD_PENALTY);
    if (!best || score > best.score) best = { score, start: 0, end: 0 };
  }
  return best;
}

// The matching rows (shallow copies carrying `match`), best first; a blank query keeps the order.
export function fuzzyFilter<T extends Matchable>(rows: readonly T[], query: string): Matched<T>[] {
  const out: Matched<T>[] = [];
  for (const row of rows) {
    const match = matchEntry(row, query);
    if (match) out.push({ ...row, match });
  }
  // Array sort is stable, so equal scores keep the input order.
  if (query.trim() !== "") out.sort((a, b) => b.match.score - a.match.score);
  return out;
}

export function matchesAny(query: string, ...texts: ReadonlyArray<string | null | undefined>): boolean {
  if (query.trim() === "") return true;
  return texts.some((text) => typeof text === "string" && fuzzyMatch(text, query) !== null);
}

// [before, matched, after] of the text in NFC form, the form the range counts in; text runs only.
export function highlightParts(text: string, match: Match | null | undefined): [string, string, string] {
  const nfc = text.normalize("NFC");
  if (!match || match.end <= match.start) return [nfc, "", ""];
  return [nfc.slice(0, match.start), nfc.slice(match.start, match.end), nfc.slice(match.end)];
}
