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

// A text ready for matching: NFC, lower case, whitespace removed ("s", in UTF-16 units), and for
// each unit of "s" where its character lies in the NFC text and its code-point index in "s".
interface Prepared {
  nfc: string;
  s: string;
  from: number[];
  to: number[];
  cp: number[];
  points: number;
}

// Loose texts (queries, palette rows, settings) in two generations: a working set up to the limit
// stays prepared, and a full generation ages out whole instead of emptying the cache. Lists of any
// size keep their texts in a SearchIndex instead.
const GENERATION_LIMIT = 4096;
let recent = new Map<string, Prepared>();
let older = new Map<string, Prepared>();
let preparedTotal = 0;

// How many texts have been prepared since the page started; a list's search prepares each once.
export const preparedCount = () => preparedTotal;

function isBlank(code: number, ch: string): boolean {
  if (code < 128) return code === 32 || (code >= 9 && code <= 13);
  return WHITESPACE.test(ch);
}

function lowerOf(code: number, ch: string): string {
  if (code < 128) return code >= 65 && code <= 90 ? String.fromCharCode(code + 32) : ch;
  return ch.toLowerCase();
}

function prepare(text: string): Prepared {
  const hit = recent.get(text);
  if (hit) return hit;
  const aged = older.get(text);
  const prepared = aged ?? prepareText(text);
  if (recent.size >= GENERATION_LIMIT) {
    older = recent;
    recent = new Map();
  }
  recent.set(text, prepared);
  return prepared;
}

function prepareText(text: string): Prepared {
  preparedTotal++;
  const nfc = text.normalize("NFC");
  let s = "";
  const from: number[] = [];
  const to: number[] = [];
  const cp: number[] = [];
  let points = 0;
  let offset = 0;
  for (const ch of nfc) {
    const code = ch.codePointAt(0) ?? 0;
    const end = offset + ch.length;
    if (!isBlank(code, ch)) {
      // A letter that lower-cases to several code points keeps them all at its own place.
      for (const lower of lowerOf(code, ch)) {
        if (isBlank(lower.codePointAt(0) ?? 0, lower)) continue;
        for (let k = 0; k < lower.length; k++) {
          from.push(offset);
          to.push(end);
          cp.push(points);
        }
        s += lower;
        points++;
      }
    }
    offset = end;
  }
  return { nfc, s, from, to, cp, points };
}

function initialOf(code: number): number {
  if (code < SYLLABLE_FIRST || code > SYLLABLE_LAST) return -1;
  return INITIAL_CODES[Math.floor((code - SYLLABLE_FIRST) / SYLLABLES_PER_INITIAL)] ?? -1;
}

const INITIAL_CODES = [...INITIALS].map((c) => c.codePointAt(0) ?? 0);
const INITIAL_SET = new Set(INITIAL_CODES);
const isInitialLetter = (code: number) => code >= JAMO_FIRST && code <= JAMO_LAST && INITIAL_SET.has(code);

// 0: no fit; 1: every character equal; 2: at least one through its initial consonant.
function fitsAt(text: string, query: string, at: number): 0 | 1 | 2 {
  let viaInitial = false;
  for (let i = 0; i < query.length; i++) {
    const q = query.charCodeAt(i);
    const c = text.charCodeAt(at + i);
    if (q === c) continue;
    if (isInitialLetter(q) && initialOf(c) === q) {
      viaInitial = true;
      continue;
    }
    return 0;
  }
  return viaInitial ? 2 : 1;
}

// The leftmost unit where the query fits, and how.
function leftmost(t: Prepared, q: Prepared): [number, 0 | 1 | 2] {
  let initials = false;
  for (let i = 0; i < q.s.length && !initials; i++) initials = isInitialLetter(q.s.charCodeAt(i));
  if (!initials) {
    const at = t.s.indexOf(q.s);
    return [at, at < 0 ? 0 : 1];
  }
  for (let at = 0; at + q.s.length <= t.s.length; at++) {
    const low = t.s.charCodeAt(at);
    if (low >= 0xdc00 && low <= 0xdfff) continue;
    const fit = fitsAt(t.s, q.s, at);
    if (fit !== 0) return [at, fit];
  }
  return [-1, 0];
}

// Whitespace or a separator before the match's first character, in the text with its blanks.
function startsWord(nfc: string, offset: number): boolean {
  const low = nfc.charCodeAt(offset - 1);
  const pair = low >= 0xdc00 && low <= 0xdfff && offset >= 2;
  const before = nfc.slice(pair ? offset - 2 : offset - 1, offset);
  return WHITESPACE.test(before) || WORD_BREAKS.has(before);
}

export function fuzzyMatch(text: string, query: string): Match | null {
  const q = prepare(query);
  if (q.points === 0) return { score: 1, start: 0, end: 0 };
  return matchPrepared(prepare(text), q);
}

function matchPrepared(t: Prepared, q: Prepared): Match | null {
  if (q.points > t.points) return null;
  const [at, fit] = leftmost(t, q);
  if (at < 0 || fit === 0) return null;
  const position = t.cp[at] as number;
  const start = t.from[at] as number;
  let score = fit === 1 ? SCORE_EXACT : SCORE_INITIALS;
  if (position === 0) score += q.points === t.points ? BONUS_WHOLE : BONUS_PREFIX;
  else if (startsWord(t.nfc, start)) score += BONUS_WORD_START;
  score -= Math.min(position, MAX_POSITION_PENALTY);
  return { score, start, end: t.to[at + q.s.length - 1] as number };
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

// A list's search texts, prepared once for the list it was made for, and the hits of the last
// query: while the query only grows, the next one looks among those alone.
// Items prepared in one slice of the background preparation: a few milliseconds of work.
const WARM_SLICE = 1000;
// The longest stretch of one search in slices before it lets the page draw: half a frame.
const SLICE_MS = 8;
// Items looked at between two looks at the clock.
const CLOCK_EVERY = 128;

const nextTask = () => new Promise<void>((done) => setTimeout(done, 0));

export class SearchIndex<T> {
  #texts: Prepared[][] = [];
  #warming = false;
  #last: { s: string; hits: number[] } | null = null;
  #matched = new Map<string, Set<T>>();

  constructor(
    readonly items: readonly T[],
    private readonly textsOf: TextsOf<T>,
  ) {}

  // The items any of whose texts the query matches, in the list's order.
  filter(query: string): T[] {
    const q = prepare(query);
    if (q.points === 0) return [...this.items];
    const texts = this.#prepareUpTo(this.items.length);
    const narrowing = this.#last !== null && q.s.startsWith(this.#last.s);
    const candidates = narrowing ? (this.#last?.hits ?? []) : texts.keys();
    const hits: number[] = [];
    for (const i of candidates) if ((texts[i] ?? []).some((t) => matchPrepared(t, q) !== null)) hits.push(i);
    this.#last = { s: q.s, hits };
    return hits.map((i) => this.items[i] as T);
  }

  #prepareUpTo(end: number): Prepared[][] {
    const texts = this.#texts;
    for (let i = texts.length; i < end; i++) {
      const item = this.items[i] as T;
      texts.push(this.textsOf(item).flatMap((text) => (typeof text === "string" ? [prepareText(text)] : [])));
    }
    return texts;
  }

  // Prepares the texts in slices between other work, so the first keystroke finds them ready.
  warm(): void {
    if (this.#warming || this.#texts.length >= this.items.length) return;
    this.#warming = true;
    const slice = () => {
      this.#prepareUpTo(Math.min(this.items.length, this.#texts.length + WARM_SLICE));
      if (this.#texts.length < this.items.length) setTimeout(slice, 0);
      else this.#warming = false;
    };
    setTimeout(slice, 0);
  }

  // Whether an item is among the query's hits, for lists shown in another order than the index's.
  matcher(query: string): (item: T) => boolean {
    if (prepare(query).points === 0) return () => true;
    let set = this.#matched.get(query);
    if (!set) set = this.#keep(query, this.filter(query));
    const hits = set;
    return (item) => hits.has(item);
  }

  // The same as `matcher`, worked out in slices of a few milliseconds with the page free to draw
  // and take keys between them; null once `stale()` says a newer query took its place.
  async matcherInSlices(query: string, stale: () => boolean): Promise<((item: T) => boolean) | null> {
    const q = prepare(query);
    if (q.points === 0 || this.#matched.has(query)) return this.matcher(query);
    let deadline = performance.now() + SLICE_MS;
    // Yields when the slice is spent; true when the search should stop.
    const spent = async (): Promise<boolean> => {
      if (performance.now() < deadline) return false;
      await nextTask();
      deadline = performance.now() + SLICE_MS;
      return stale();
    };
    while (this.#texts.length < this.items.length) {
      this.#prepareUpTo(Math.min(this.items.length, this.#texts.length + CLOCK_EVERY));
      if (await spent()) return null;
    }
    const texts = this.#texts;
    const last = this.#last;
    const candidates = last !== null && q.s.startsWith(last.s) ? last.hits : null;
    const total = candidates ? candidates.length : texts.length;
    const hits: number[] = [];
    for (let k = 0; k < total; k++) {
      const i = candidates ? (candidates[k] as number) : k;
      if ((texts[i] ?? []).some((t) => matchPrepared(t, q) !== null)) hits.push(i);
      if (k % CLOCK_EVERY === CLOCK_EVERY - 1 && (await spent())) return null;
    }
    this.#last = { s: q.s, hits };
    const set = this.#keep(query, hits.map((i) => this.items[i] as T));
    return (item) => set.has(item);
  }

  #keep(query: string, hits: T[]): Set<T> {
    const set = new Set(hits);
    this.#matched.clear();
    this.#matched.set(query, set);
    return set;
  }
}

type TextsOf<T> = (item: T) => ReadonlyArray<string | null | undefined>;

// One index per list and texts function, kept as long as the list itself; a new list (a library
// change) or another version of its texts (the page's language, for translated placeholders)
// makes a new one. The texts function is a module constant, so it names what is searched.
const indexes = new WeakMap<object, Map<TextsOf<never>, { version: string; index: SearchIndex<unknown> }>>();

export function searchIndexOf<T>(items: readonly T[], textsOf: TextsOf<T>, version = ""): SearchIndex<T> {
  let byTexts = indexes.get(items);
  if (!byTexts) indexes.set(items, (byTexts = new Map()));
  const kept = byTexts.get(textsOf as TextsOf<never>);
  if (kept && kept.version === version) return kept.index as SearchIndex<T>;
  const index = new SearchIndex(items, textsOf);
  byTexts.set(textsOf as TextsOf<never>, { version, index: index as SearchIndex<unknown> });
  return index;
}

// [before, matched, after] of the text in NFC form, the form the range counts in; text runs only.
export function highlightParts(text: string, match: Match | null | undefined): [string, string, string] {
  const nfc = text.normalize("NFC");
  if (!match || match.end <= match.start) return [nfc, "", ""];
  return [nfc.slice(0, match.start), nfc.slice(match.start, match.end), nfc.slice(match.end)];
}
