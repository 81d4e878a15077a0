// The placeholder grammar of the page's texts: values, Korean particles and plurals.

const PARTICLE_PAIRS: ReadonlyArray<readonly [string, string]> = [
  ["을", "를"],
  ["이", "가"],
  ["은", "는"],
  ["과", "와"],
  ["으로", "로"],
];

// Korean names of the digits, by the final consonant of their last syllable.
const DIGIT_FINALS: Record<string, number> = {
  "0": 21,
  "1": 8,
  "2": 0,
  "3": 16,
  "4": 0,
  "5": 0,
  "6": 1,
  "7": 8,
  "8": 8,
  "9": 0,
};
const LETTER_FINALS: Record<string, number> = { l: 8, m: 4, n: 4 };
const RIEUL = 8;
const TRAILING_MARKS = /[\s'"’”)\]}>]+$/u;

// 0: ends in a vowel sound; 8: ends in ㄹ; anything else: another final consonant.
export function finalConsonant(text: string): number {
  const trimmed = text.trim().replace(TRAILING_MARKS, "");
  const last = [...trimmed].pop();
  if (last === undefined) return 0;
  const code = last.codePointAt(0) ?? 0;
  if (code >= 0xac00 && code <= 0xd7a3) return (code - 0xac00) % 28;
  const lower = last.toLowerCase();
  return DIGIT_FINALS[lower] ?? LETTER_FINALS[lower] ?? 0;
}

export function attachParticle(text: string, particle: string): string {
  const pair = PARTICLE_PAIRS.find((p) => p.includes(particle));
  if (!pair) return text + particle;
  const [afterConsonant, afterVowel] = pair;
  const final = finalConsonant(text);
  const consonant = afterConsonant === "으로" ? final !== 0 && final !== RIEUL : final !== 0;
  return text + (consonant ? afterConsonant : afterVowel);
}

const numberFormats = new Map<string, Intl.NumberFormat>();

export function formatNumber(value: number, tag: string): string {
  if (Number.isInteger(value) && Math.abs(value) < 10000) return String(value);
  let format = numberFormats.get(tag);
  if (!format) {
    format = new Intl.NumberFormat(tag, { maximumFractionDigits: 3 });
    numberFormats.set(tag, format);
  }
  return format.format(value);
}

export type Values = Record<string, string | number>;

const PLACEHOLDER =
  /\{(\w+)(?::('?)(으로|을|를|이|가|은|는|과|와|로))?(?:\|([^|}]*)\|([^}]*))?\}/g;

export function fill(text: string, values: Values, locale: string, tag: string): string {
  return text.replace(
    PLACEHOLDER,
    (whole, name: string, quote: string | undefined, particle: string | undefined, one?: string, other?: string) => {
      if (!Object.hasOwn(values, name)) return whole;
      const value = values[name] as string | number;
      if (one !== undefined) return Number(value) === 1 ? one : (other ?? "");
      let inserted = typeof value === "number" ? formatNumber(value, tag) : String(value);
      if (quote) inserted = `‘${inserted}’`;
      return particle && locale === "ko" ? attachParticle(inserted, particle) : inserted;
    },
  );
}

export function stripContext(key: string): string {
  const at = key.indexOf("@@");
  return at < 0 ? key : key.slice(0, at);
}

export function pickLanguage(code: string | undefined, preferred: readonly string[]): string {
  for (const candidate of [code ?? "", ...preferred]) {
    const lower = candidate.toLowerCase();
    const id = ["ko", "ja", "zh", "en"].find((prefix) => lower.startsWith(prefix));
    if (id) return id;
  }
  return "en";
}
