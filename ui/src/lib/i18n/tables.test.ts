// The 21 text tables against each other and against the texts the page's code uses.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { KOREAN_OVERRIDES, NAMESPACES, textKeysIn } from "./texts";

const LANGS = ["en", "ja", "zh"] as const;
const here = new URL(".", import.meta.url).pathname;
const src = join(here, "../..");

const table = (lang: string, ns: string): Record<string, string> =>
  JSON.parse(readFileSync(join(here, "locales", lang, `${ns}.json`), "utf8"));

const PLACEHOLDER = /\{(\w+)(?::'?(?:으로|을|를|이|가|은|는|과|와|로))?(?:\|[^|}]*\|[^}]*)?\}/g;
const names = (text: string) => new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]));

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return name === "locales" ? [] : sources(path);
    return /\.(ts|svelte)$/.test(name) && !name.endsWith(".test.ts") ? [path] : [];
  });
}

// Every literal handed to t() or textKey() in the page's code.
function usedKeys(): Map<string, string> {
  const used = new Map<string, string>();
  for (const file of sources(src)) {
    for (const key of textKeysIn(readFileSync(file, "utf8"))) used.set(key, file);
  }
  return used;
}

describe("text tables", () => {
  it.each(NAMESPACES)("%s holds the same keys in every language", (ns) => {
    const [en, ...others] = LANGS.map((lang) => Object.keys(table(lang, ns)).sort());
    for (const keys of others) expect(keys).toEqual(en);
  });

  it.each(LANGS)("%s texts keep the key's placeholders and its own grammar", (lang) => {
    const problems: string[] = [];
    for (const ns of NAMESPACES) {
      for (const [key, text] of Object.entries(table(lang, ns))) {
        const want = [...names(key)].sort().join();
        if ([...names(text)].sort().join() !== want) problems.push(`${ns}: ${key} → ${text}`);
        if (/\{\w+:/.test(text)) problems.push(`particle in ${ns}: ${text}`);
        if (lang !== "en" && /\{\w+\|/.test(text)) problems.push(`plural in ${ns}: ${text}`);
        if (text.trim() === "") problems.push(`empty in ${ns}: ${key}`);
      }
    }
    expect(problems).toEqual([]);
  });

  it("gives a key that stands in several namespaces one text per language, but for the listed ones", () => {
    // Keys whose wording differs between namespaces on purpose (a later namespace wins).
    const ALLOWED = new Set(["앨범 순", "자막을 불러왔어요"]);
    const conflicts: string[] = [];
    for (const lang of LANGS) {
      const seen = new Map<string, [string, string]>();
      for (const ns of NAMESPACES) {
        for (const [key, text] of Object.entries(table(lang, ns))) {
          const first = seen.get(key);
          if (!first) seen.set(key, [ns, text]);
          else if (first[1] !== text && !ALLOWED.has(key))
            conflicts.push(`${lang} ${key}: ${first[0]} “${first[1]}”, ${ns} “${text}”`);
        }
      }
    }
    expect(conflicts).toEqual([]);
  });

  it("rewords for Korean every key that names another system's parts, and nothing else", () => {
    const overrides: Record<string, string> = JSON.parse(
      readFileSync(join(here, KOREAN_OVERRIDES), "utf8"),
    );
    // A code page's name is a name, not a part of the system.
    const foreign = (text: string) => /Windows(?!-\d)|탐색기/.test(text);
    const keys = new Set(NAMESPACES.flatMap((ns) => Object.keys(table("en", ns))));
    expect([...keys].filter(foreign).sort()).toEqual(Object.keys(overrides).sort());
    expect(Object.values(overrides).filter(foreign)).toEqual([]);
  });

  it("puts the particles of a word ending in a consonant after Quen in every Korean text", () => {
    const overrides: Record<string, string> = JSON.parse(readFileSync(join(here, KOREAN_OVERRIDES), "utf8"));
    const korean = [
      ...NAMESPACES.flatMap((ns) => Object.keys(table("en", ns))),
      ...Object.values(overrides),
      ...usedKeys().keys(),
    ];
    // "를", "로", "는", "가", "와", "랑" follow a vowel; "Quen" takes "을", "으로", "은", "이", "과".
    const wrong = korean.filter((text) => /Quen(를|로|는|가|와|랑|라고|라서)/.test(text));
    expect([...new Set(wrong)]).toEqual([]);
  });

  // Words that read wrong in their place when taken for another sense of the Korean.
  it.each([
    ["영상 화면", "Video"],
    ["화면 이동", "Go to"],
    ["이동", "Navigate"],
    ["기본", "Flat"],
    ["두껍게", "Thick"],
    ["영문", "Latin"],
    ["주사율", "Frame rate"],
    ["앞 {a}초", "{a} s ahead"],
    ["다음 곡", "Up next"],
    ["정상", "OK"],
  ])("writes %s as %s in English", (key, text) => {
    const merged = Object.assign({}, ...NAMESPACES.map((ns) => table("en", ns))) as Record<string, string>;
    expect(merged[key]).toBe(text);
  });

  it("has every text the page's code uses", () => {
    const merged = Object.assign({}, ...NAMESPACES.map((ns) => table("en", ns))) as Record<string, string>;
    const missing = [...usedKeys()].filter(([key]) => !(key in merged)).map(([key, file]) => `${key} (${file})`);
    expect(missing).toEqual([]);
  });
});
