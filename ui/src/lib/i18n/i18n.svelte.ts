// The page's language: its tables, the translate operation and the resolution of the setting.
import { BackendApi, inShell } from "../api/backend";
import { fill, pickLanguage, stripContext, type Values } from "./grammar";
import { FALLS_BACK_TO_ENGLISH, KOREAN_OVERRIDES, mergeTables, NAMESPACES, type Table } from "./texts";

export { pickLanguage } from "./grammar";
export type { Values } from "./grammar";

export const LANGUAGES = [
  { id: "ko", label: "한국어", tag: "ko-KR" },
  { id: "en", label: "English", tag: "en-US" },
  { id: "ja", label: "日本語", tag: "ja-JP" },
  { id: "zh", label: "简体中文", tag: "zh-CN" },
] as const;

export { KOREAN_OVERRIDES, NAMESPACES, type Table } from "./texts";

type TableLoader = () => Promise<{ default: Table }>;
// One loader per "./locales/{language}/{namespace}.json"; each is its own module, fetched on demand.
// "./first-screen/{language}" loads only the texts of the page's first file.
export type TableFiles = Record<string, TableLoader>;

const EMPTY: Table = Object.freeze({});

export function tagOf(locale: string): string {
  return LANGUAGES.find((l) => l.id === locale)?.tag ?? "ko-KR";
}

export class I18n {
  locale = $state("ko");
  readonly tag = $derived(tagOf(this.locale));
  #table: Table = EMPTY;
  #fallback: Table = EMPTY;
  #cache = new Map<string, Table>();
  #switches = 0;
  // The language shown from its first-screen texts only, until complete() brings the rest.
  // Every switch replaces it, so a switch made meanwhile is never undone by the rest's arrival.
  #partial: { language: string; done: Promise<void> | null } | null = null;

  constructor(
    private readonly files: TableFiles,
    private readonly onSwitched: (tag: string) => void = () => {},
  ) {}

  async #load(language: string): Promise<Table> {
    const cached = this.#cache.get(language);
    if (cached) return cached;
    const loaders =
      language === "ko"
        ? [this.files[KOREAN_OVERRIDES]]
        : NAMESPACES.map((ns) => this.files[`./locales/${language}/${ns}.json`]);
    if (loaders.some((l) => !l)) return EMPTY;
    const parts = await Promise.all(loaders.map((load) => (load as TableLoader)()));
    const merged = mergeTables(parts.map((p) => p.default));
    this.#cache.set(language, merged);
    return merged;
  }

  #tables(language: string): Promise<[Table, Table]> {
    const fallback = FALLS_BACK_TO_ENGLISH.includes(language) ? this.#load("en") : Promise.resolve(EMPTY);
    return Promise.all([this.#load(language), fallback]);
  }

  // The first-screen texts, with English already in them where the language lacks a text; null
  // where there are none (Korean, a build without them, a failed load) or the whole tables are
  // at hand anyway.
  async #firstScreen(language: string): Promise<Table | null> {
    const load = this.files[`./first-screen/${language}`];
    if (!load || this.#cache.has(language)) return null;
    try {
      return (await load()).default;
    } catch {
      return null;
    }
  }

  // Only the newest switch lands, so a slow table never replaces a language chosen after it.
  // With `firstScreen`, only the texts of the page's first file load now: complete() brings the
  // rest before anything else is shown.
  async set(language: string, { firstScreen = false } = {}): Promise<void> {
    const mine = ++this.#switches;
    const early = firstScreen ? await this.#firstScreen(language) : null;
    const [table, fallback] = early ? [early, EMPTY] : await this.#tables(language);
    if (mine !== this.#switches) return;
    this.#table = table;
    this.#fallback = fallback;
    this.#partial = early ? { language, done: null } : null;
    this.locale = language;
    this.onSwitched(tagOf(language));
  }

  // Settles once the shown language has its whole tables, or once their load has failed (the
  // next call tries again). The texts already shown stay as they are: the first-screen texts are
  // the whole tables' own.
  complete(): Promise<void> {
    const partial = this.#partial;
    if (!partial) return Promise.resolve();
    partial.done ??= this.#tables(partial.language).then(
      ([table, fallback]) => {
        if (this.#partial !== partial) return;
        this.#table = table;
        this.#fallback = fallback;
        this.#partial = null;
      },
      () => {
        // A failed load is tried again by the next caller.
        partial.done = null;
      },
    );
    return partial.done;
  }

  t = (key: string, values?: Values): string => {
    const locale = this.locale;
    const text =
      this.#table[key] ?? (locale === "ko" ? stripContext(key) : (this.#fallback[key] ?? stripContext(key)));
    if (!values && !text.includes("{")) return text;
    return fill(text, values ?? {}, locale, tagOf(locale));
  };

  collator = (): Intl.Collator =>
    new Intl.Collator(this.tag, { numeric: true, sensitivity: "base" });
}

const tableFiles: TableFiles = {
  ...(import.meta.glob<{ default: Table }>("./locales/*/*.json") as TableFiles),
  "./first-screen/en": () => import("virtual:first-screen-texts/en"),
  "./first-screen/ja": () => import("virtual:first-screen-texts/ja"),
  "./first-screen/zh": () => import("virtual:first-screen-texts/zh"),
};

export const i18n = new I18n(tableFiles, (tag) => {
  if (typeof document !== "undefined") document.documentElement.lang = tag;
});

export const t = i18n.t;
export const textKey = (key: string): string => key;
export const collator = i18n.collator;

function preferredLanguages(): readonly string[] {
  return typeof navigator === "undefined" ? [] : (navigator.languages ?? []);
}

export interface LanguageResolver {
  inShell: boolean;
  resolve: (setting: string) => Promise<string>;
  preferred: () => readonly string[];
}

const shellResolver: LanguageResolver = {
  inShell,
  resolve: (setting) => BackendApi.i18n.resolve(setting),
  preferred: preferredLanguages,
};

export async function resolveLanguage(setting: string, via: LanguageResolver = shellResolver): Promise<string> {
  if (setting !== "auto") return setting;
  if (via.inShell) {
    try {
      const answer = await via.resolve("auto");
      if (answer) return answer;
    } catch {
      // the preferred-language rule applies
    }
  }
  return pickLanguage(undefined, via.preferred());
}

let applies = 0;

// Resolves and switches; a later call supersedes an earlier one still resolving.
export async function applyLanguage(
  setting: string,
  via: LanguageResolver = shellResolver,
  store: Pick<I18n, "set"> = i18n,
  options: { firstScreen?: boolean } = {},
): Promise<void> {
  const mine = ++applies;
  const language = await resolveLanguage(setting, via);
  if (mine !== applies) return;
  await store.set(language, options);
}
