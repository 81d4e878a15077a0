// Online subtitle search for the playing video: the proposed title, the chosen languages, the
// results of the newest search and the one download at a time.
import { BackendApi, EngineApi, inShell } from "../api/backend";
import type { SubDownload, SubProbe, SubResult } from "../api/types";
import { i18n, t } from "../i18n/i18n.svelte";
import { osd } from "../services/osd.svelte";
import { player } from "./player.svelte";

export const SUB_SEARCH_KEY = "quen.subSearch";
const MAX_LANGS = 5;
const DONE_MS = 2000;
const FAIL_MS = 2600;

export const SUB_LANGS: ReadonlyArray<{ code: string; label: string; short: string }> = [
  { code: "ko", label: "한국어", short: "KO" },
  { code: "en", label: "English", short: "EN" },
  { code: "ja", label: "日本語", short: "JA" },
  { code: "zh", label: "简体中文", short: "简" },
  { code: "zt", label: "繁體中文", short: "繁" },
  { code: "es", label: "Español", short: "ES" },
  { code: "fr", label: "Français", short: "FR" },
  { code: "de", label: "Deutsch", short: "DE" },
  { code: "it", label: "Italiano", short: "IT" },
  { code: "pt", label: "Português", short: "PT" },
  { code: "pb", label: "Português (Brasil)", short: "BR" },
  { code: "ru", label: "Русский", short: "RU" },
  { code: "vi", label: "Tiếng Việt", short: "VI" },
  { code: "th", label: "ไทย", short: "TH" },
  { code: "id", label: "Bahasa Indonesia", short: "ID" },
  { code: "ar", label: "العربية", short: "AR" },
  { code: "tr", label: "Türkçe", short: "TR" },
  { code: "pl", label: "Polski", short: "PL" },
  { code: "nl", label: "Nederlands", short: "NL" },
];
const CHIP_CODES = new Set(["ko", "en", "ja", "zh"]);
const isCode = (code: unknown): code is string => typeof code === "string" && SUB_LANGS.some((l) => l.code === code);

export function langInfo(code: string): { code: string; label: string; short: string } {
  return SUB_LANGS.find((l) => l.code === code) ?? { code, label: code, short: code.slice(0, 2).toUpperCase() };
}

export const providerLabel = (provider: string): string => (provider === "gestdown" ? "Addic7ed" : "OpenSubtitles");

// The chips always offered plus the chosen languages, in table order; the others go in the list.
export function chipLangs(chosen: readonly string[]) {
  const shown = SUB_LANGS.filter((l) => CHIP_CODES.has(l.code) || chosen.includes(l.code));
  const others = SUB_LANGS.filter((l) => !shown.includes(l));
  return { chips: shown, others };
}

export function downloadCount(n: number, tag: string): string {
  try {
    return new Intl.NumberFormat(tag, { notation: "compact", maximumFractionDigits: 1 }).format(n);
  } catch {
    return String(n);
  }
}

// A search is offered for a video that plays and is not live.
export function canSearchSubs(p: { url: string | null; idle: boolean; isLive: boolean; kind: string }): boolean {
  return p.url !== null && !p.idle && !p.isLive && p.kind !== "radio" && p.kind !== "live" && p.kind !== "audio";
}

export interface SubSearchDeps {
  inShell: boolean;
  probe(media: string): Promise<SubProbe>;
  search(media: string, query: string, langs: string[]): Promise<SubResult[]>;
  download(media: string, result: SubResult): Promise<SubDownload>;
  addSub(d: SubDownload): Promise<unknown>;
  playing(): string | null;
  pageLanguage(): string;
  say(text: string, ms: number): void;
  storage(): Pick<Storage, "getItem" | "setItem"> | null;
}

const failureText = (error: unknown): string =>
  typeof error === "string" ? error : error instanceof Error ? error.message : "";

export class SubSearch {
  open = $state(false);
  query = $state("");
  langs = $state.raw<string[]>([]);
  results = $state.raw<SubResult[] | null>(null);
  searching = $state(false);
  error = $state<string | null>(null);
  loadingId = $state<string | null>(null);
  loaded = $state.raw<string[]>([]);
  media: string | null = null;
  probing = $state(false);
  #seq = 0;

  readonly shown = $derived(this.results?.filter((r) => this.langs.includes(r.lang)) ?? null);

  constructor(private readonly d: SubSearchDeps) {
    this.#restore();
  }

  #restore(): void {
    try {
      const raw = this.d.storage()?.getItem(SUB_SEARCH_KEY);
      const stored = raw ? (JSON.parse(raw) as { langs?: unknown }) : null;
      const list = Array.isArray(stored?.langs) ? stored.langs : [];
      this.langs = [...new Set(list.filter(isCode))].slice(0, MAX_LANGS);
    } catch {
      this.langs = [];
    }
  }

  #store(): void {
    try {
      this.d.storage()?.setItem(SUB_SEARCH_KEY, JSON.stringify({ langs: this.langs }));
    } catch {
      // the languages are only forgotten
    }
  }

  async show(address?: string | null): Promise<void> {
    this.open = true;
    if (!address) return;
    if (this.langs.length === 0) this.langs = [...new Set([this.d.pageLanguage(), "ko", "en"])].filter(isCode);
    if (address === this.media && ((this.results !== null && this.results.length > 0) || this.searching || this.probing)) return;
    this.media = address;
    this.results = null;
    this.error = null;
    this.loaded = [];
    this.query = "";
    if (!this.d.inShell) return;
    this.probing = true;
    try {
      const answer = await this.d.probe(address);
      if (this.media === address && typeof answer?.query === "string") this.query = answer.query;
    } catch {
      // the user types a title
    } finally {
      if (this.media === address) this.probing = false;
    }
    if (this.media === address && this.query.trim() !== "") await this.search();
  }

  close(): void {
    this.open = false;
  }

  setLang(code: string): void {
    if (this.langs.includes(code)) {
      if (this.langs.length === 1) return;
      this.langs = this.langs.filter((c) => c !== code);
    } else if (isCode(code)) this.langs = [...this.langs, code].slice(-MAX_LANGS);
    else return;
    this.#store();
  }

  async search(): Promise<void> {
    const media = this.media;
    const query = this.query.trim();
    if (media === null || query === "" || !this.d.inShell) return;
    const mine = ++this.#seq;
    this.searching = true;
    this.error = null;
    try {
      const results = await this.d.search(media, query, [...this.langs]);
      if (mine !== this.#seq) return;
      this.results = Array.isArray(results) ? results : [];
    } catch (error) {
      if (mine !== this.#seq) return;
      this.results = null;
      this.error = failureText(error) || t("자막을 찾지 못했어요");
    } finally {
      if (mine === this.#seq) this.searching = false;
    }
  }

  async apply(result: SubResult): Promise<void> {
    const media = this.media;
    if (this.loadingId !== null || media === null) return;
    this.loadingId = result.id;
    this.error = null;
    try {
      const saved = await this.d.download(media, result);
      if (this.d.playing() !== media) {
        this.d.say(t("자막을 받았어요"), DONE_MS);
        return;
      }
      await this.d.addSub(saved);
      if (this.media === media) this.loaded = [...this.loaded, result.id];
      this.d.say(t("자막을 불러왔어요"), DONE_MS);
    } catch (error) {
      const text = failureText(error) || t("자막을 받지 못했어요");
      if (this.media === media) this.error = text;
      this.d.say(text, FAIL_MS);
    } finally {
      this.loadingId = null;
    }
  }
}

export const subSearch = new SubSearch({
  inShell,
  probe: (media) => BackendApi.subs.probe(media),
  search: (media, query, langs) => BackendApi.subs.search(media, query, langs),
  download: (media, result) => BackendApi.subs.download(media, result),
  addSub: (d) => EngineApi.command("sub-add", d.path, "select", d.title, d.lang),
  playing: () => player.url,
  pageLanguage: () => i18n.locale,
  say: (text, ms) => osd.show("info", text, ms),
  storage: () => (typeof localStorage === "undefined" ? null : localStorage),
});
