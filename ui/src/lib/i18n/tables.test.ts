// The 21 text tables against each other and against the texts the page's code uses.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { NAMESPACES } from "./i18n.svelte";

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
  const call = /\b(?:t|textKey)\(\s*"((?:[^"\\]|\\.)*)"/g;
  for (const file of sources(src)) {
    for (const m of readFileSync(file, "utf8").matchAll(call)) used.set(JSON.parse(`"${m[1]}"`), file);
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

  it("has every text the page's code uses", () => {
    const merged = Object.assign({}, ...NAMESPACES.map((ns) => table("en", ns))) as Record<string, string>;
    const missing = [...usedKeys()].filter(([key]) => !(key in merged)).map(([key, file]) => `${key} (${file})`);
    expect(missing).toEqual([]);
  });
});
