// The page's language: its tables, the translate operation and the resolution of the setting.
import { BackendApi, inShell } from "../api/backend";
import { fill, pickLanguage, stripContext, type Values } from "./grammar";

export { pickLanguage } from "./grammar";
export type { Values } from "./grammar";

export const LANGUAGES = [
  { id: "ko", label: "한국어", tag: "ko-KR" },
  { id: "en", label: "English", tag: "en-US" },
  { id: "ja", label: "日本語", tag: "ja-JP" },
  { id: "zh", label: "简体中文", tag: "zh-CN" },
] as const;

export const NAMESPACES = [
  "core",
  "media",
  "music",
  "player-logic",
  "player-ui",
  "subsearch",
  "tools",
] as const;

export type Table = Readonly<Record<string, string>>;
type TableLoader = () => Promise<{ default: Table }>;
// One loader per "./locales/{language}/{namespace}.json"; each is its own module, fetched on demand.
export type TableFiles = Record<string, TableLoader>;

const EMPTY: Table = Object.freeze({});
// Korean shows its keys; this table rewords the few keys that name another system's parts.
export const KOREAN_OVERRIDES = "./locales/ko/linux.json";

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
    const merged: Table = Object.freeze(Object.assign({}, ...parts.map((p) => p.default)));
    this.#cache.set(language, merged);
    return merged;
  }

  // Only the newest switch lands, so a slow table never replaces a language chosen after it.
  async set(language: string): Promise<void> {
    const mine = ++this.#switches;
    const needsFallback = language === "ja" || language === "zh";
    const [table, fallback] = await Promise.all([
      this.#load(language),
      needsFallback ? this.#load("en") : Promise.resolve(EMPTY),
    ]);
    if (mine !== this.#switches) return;
    this.#table = table;
    this.#fallback = fallback;
    this.locale = language;
    this.onSwitched(tagOf(language));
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

const tableFiles = import.meta.glob<{ default: Table }>("./locales/*/*.json") as TableFiles;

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
): Promise<void> {
  const mine = ++applies;
  const language = await resolveLanguage(setting, via);
  if (mine !== applies) return;
  await store.set(language);
}
