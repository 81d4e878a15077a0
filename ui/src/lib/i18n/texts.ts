// What the text tables are made of, shared by the page, its build and its tests.

export const NAMESPACES = [
  "core",
  "media",
  "music",
  "player-logic",
  "player-ui",
  "subsearch",
  "tools",
] as const;

// Korean shows its keys; this table rewords the few keys that name another system's parts.
export const KOREAN_OVERRIDES = "./locales/ko/linux.json";

// The languages whose tables leave a key to English when they lack it.
export const FALLS_BACK_TO_ENGLISH: readonly string[] = ["ja", "zh"];

export type Table = Readonly<Record<string, string>>;

const TEXT_CALL = /\b(?:t|textKey)\(\s*"((?:[^"\\]|\\.)*)"/g;

// Every literal key a source hands to t() or textKey().
export function textKeysIn(source: string): string[] {
  return [...source.matchAll(TEXT_CALL)].map((m) => JSON.parse(`"${m[1]}"`) as string);
}

const STRING_LITERAL = /"((?:[^"\\\n]|\\.)*)"|'((?:[^'\\\n]|\\.)*)'/g;

// Every quoted string of a source, as its value: keys also reach t() through tables of them
// (greetings, weekdays, categories) and through helpers that call it.
export function stringsIn(source: string): string[] {
  return [...source.matchAll(STRING_LITERAL)].flatMap((m) => {
    const text = m[1] ?? m[2]!.replace(/\\'/g, "'").replace(/"/g, '\\"');
    try {
      return [JSON.parse(`"${text}"`) as string];
    } catch {
      return [];
    }
  });
}

// The namespaces of one language as one table, a later namespace winning.
export function mergeTables(parts: readonly Table[]): Table {
  return Object.freeze(Object.assign({}, ...parts));
}

// The texts of `keys` as t() shows them with `table` and `fallback`: a key neither has is left
// out, and t() shows it as Korean, as it would with the whole tables.
export function textsOf(keys: Iterable<string>, table: Table, fallback: Table): Table {
  const out: Record<string, string> = {};
  for (const key of keys) {
    const text = table[key] ?? fallback[key];
    if (text !== undefined) out[key] = text;
  }
  return Object.freeze(out);
}
