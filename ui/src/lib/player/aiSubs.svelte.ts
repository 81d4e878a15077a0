// Speech-to-text subtitles for what plays: the user's choices, the running job and its result.
import { BackendApi, EngineApi, inShell } from "../api/backend";
import type { Dispose, TranscribeProgress, TranscribeStatus } from "../api/types";
import { t } from "../i18n/i18n.svelte";
import { fileUrlToPath, hasScheme, lastSegment, withoutExt } from "../paths";
import { osd } from "../services/osd.svelte";
import { player } from "./player.svelte";

export const AI_SUBS_KEY = "quen.aiSubs";
export type AiModel = "base" | "small";

export const AI_LANG_CHIPS = [
  { id: "auto", label: "자동" },
  { id: "ko", label: "한국어" },
  { id: "en", label: "English" },
  { id: "ja", label: "日本語" },
] as const;
export const AI_LANG_OTHERS = [
  { id: "zh", label: "中文" },
  { id: "es", label: "Español" },
  { id: "fr", label: "Français" },
  { id: "de", label: "Deutsch" },
  { id: "ru", label: "Русский" },
  { id: "vi", label: "Tiếng Việt" },
  { id: "th", label: "ไทย" },
  { id: "id", label: "Bahasa Indonesia" },
] as const;

export const FIXED_MODELS: TranscribeStatus["models"] = [
  { id: "base", label: "빠르게", sizeMB: 142, downloaded: false },
  { id: "small", label: "정확하게", sizeMB: 466, downloaded: false },
];

export const AI_STEPS = [
  { stage: "download", label: "준비" },
  { stage: "extract", label: "소리 추출" },
  { stage: "transcribe", label: "자막 만들기" },
] as const;

const RESULT_MS = 2000;

export interface AiJob {
  id: number | null;
  media: string;
  stage: string;
  progress: number;
  message: string;
}

export interface AiSubsDeps {
  inShell: boolean;
  status(): Promise<TranscribeStatus>;
  start(path: string, lang: string, translate: boolean, model: AiModel): Promise<number>;
  cancel(jobId: number): Promise<unknown>;
  listen(handler: (event: TranscribeProgress) => void): Promise<Dispose>;
  playing(): string | null;
  addSub(path: string): Promise<unknown>;
  say(text: string): void;
  storage(): Pick<Storage, "getItem" | "setItem"> | null;
}

interface Stored {
  lang?: unknown;
  translate?: unknown;
  model?: unknown;
}

// The name the backend gives a media file's subtitle begins with this ("{base}.{lang}.quen.srt").
export function mediaBaseName(address: string): string {
  const local = !hasScheme(address) || address.startsWith("file:");
  let path = local ? fileUrlToPath(address) : address.replace(/[?#].*$/, "");
  if (!local) {
    try {
      path = decodeURIComponent(path);
    } catch {
      // the raw name is compared
    }
  }
  return withoutExt(lastSegment(path));
}

// Whether a result file was made for the address (so an adopted job never feeds another file).
export function resultBelongsTo(resultPath: string, address: string | null): boolean {
  if (address === null) return false;
  const base = mediaBaseName(address);
  return base !== "" && lastSegment(resultPath).startsWith(`${base}.`);
}

export class AiSubs {
  open = $state(false);
  status = $state.raw<TranscribeStatus | null>(null);
  lang = $state("auto");
  translate = $state(false);
  model = $state<AiModel>("base");
  job = $state.raw<AiJob | null>(null);
  error = $state<string | null>(null);
  readonly busy = $derived(this.job !== null);
  readonly models = $derived(this.status?.models ?? FIXED_MODELS);
  #listening: Promise<boolean> | null = null;
  #buffer: TranscribeProgress[] = [];

  constructor(private readonly d: AiSubsDeps) {
    this.#restore();
  }

  #restore(): void {
    try {
      const raw = this.d.storage()?.getItem(AI_SUBS_KEY);
      if (!raw) return;
      const stored = JSON.parse(raw) as Stored | null;
      if (!stored || typeof stored !== "object") return;
      if (typeof stored.lang === "string" && stored.lang !== "") this.lang = stored.lang;
      if (typeof stored.translate === "boolean") this.translate = stored.translate;
      if (stored.model === "base" || stored.model === "small") this.model = stored.model;
    } catch {
      // unreadable choices count as none
    }
  }

  #store(): void {
    try {
      this.d.storage()?.setItem(AI_SUBS_KEY, JSON.stringify({ lang: this.lang, translate: this.translate, model: this.model }));
    } catch {
      // the choices are only forgotten
    }
  }

  // Registered once; a failed registration is tried again at the next refresh.
  #listen(): Promise<boolean> {
    this.#listening ??= this.d.listen((e) => this.onProgress(e)).then(
      () => true,
      () => {
        this.#listening = null;
        return false;
      },
    );
    return this.#listening;
  }

  // No recognizer here and none that can be downloaded: the user's whisper-cli is needed.
  get needsRecognizer(): boolean {
    const s = this.status;
    return !!s && !s.whisperReady && s.whisperSizeMB <= 0;
  }

  get downloadMB(): number {
    const s = this.status;
    if (!s) return 0;
    const chosen = s.models.find((m) => m.id === this.model);
    return (s.whisperReady ? 0 : s.whisperSizeMB) + (chosen && !chosen.downloaded ? chosen.sizeMB : 0);
  }

  openForm(): void {
    this.error = null;
    this.open = true;
    void this.refresh();
  }

  setLang(lang: string): void {
    this.lang = lang;
    this.#store();
  }

  setTranslate(on: boolean): void {
    this.translate = on;
    this.#store();
  }

  setModel(model: AiModel): void {
    this.model = model;
    this.#store();
  }

  async refresh(): Promise<void> {
    if (!this.d.inShell) return;
    void this.#listen();
    try {
      const status = await this.d.status();
      this.status = status;
      if (typeof status.busy === "number" && this.job === null)
        this.job = { id: status.busy, media: "", stage: "download", progress: 0, message: "" };
    } catch {
      this.status = null;
    }
  }

  async start(address: string): Promise<void> {
    if (this.job !== null) return;
    this.error = null;
    this.#store();
    this.#buffer = [];
    const job: AiJob = { id: null, media: address, stage: "download", progress: 0, message: t("준비 중") };
    this.job = job;
    if (!this.d.inShell) return;
    await this.#listen();
    let id: number;
    try {
      id = await this.d.start(address, this.lang, this.translate, this.model);
    } catch (error) {
      if (this.job?.media === address && this.job.id === null) this.job = null;
      this.error = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
      // A job already running elsewhere (another window, a reload) is adopted from the status.
      void this.refresh();
      return;
    }
    if (this.job === null || this.job.media !== address || this.job.id !== null) return;
    this.job = { ...this.job, id };
    const buffered = this.#buffer;
    this.#buffer = [];
    for (const event of buffered) this.onProgress(event);
  }

  cancel(): void {
    const job = this.job;
    if (!job || job.id === null) return;
    this.job = { ...job, message: t("취소하는 중") };
    this.d.cancel(job.id).catch(() => {});
  }

  onProgress(e: TranscribeProgress): void {
    const job = this.job;
    if (!job) return;
    if (job.id === null) {
      this.#buffer.push(e);
      return;
    }
    if (e.jobId !== job.id) return;
    if (e.stage === "done") {
      this.job = null;
      this.open = false;
      void this.refresh();
      if (e.path) void this.#load(e.path, job.media);
      return;
    }
    if (e.stage === "error") {
      this.job = null;
      if (!e.cancelled) this.error = e.message || t("자막을 만들지 못했어요");
      void this.refresh();
      return;
    }
    this.job = { ...job, stage: e.stage, progress: e.progress, message: e.message };
  }

  async #load(path: string, media: string): Promise<void> {
    const playing = this.d.playing();
    const elsewhere = media !== "" ? playing !== media : !resultBelongsTo(path, playing);
    if (elsewhere) {
      this.d.say(t("AI 자막을 만들었어요"));
      return;
    }
    try {
      await this.d.addSub(path);
      this.d.say(t("AI 자막을 불러왔어요"));
    } catch {
      this.d.say(t("자막을 불러오지 못했어요"));
    }
  }
}

// Whether subtitles can be made for what plays: a file or a web address that is not live.
export function canTranscribe(p: { url: string | null; idle: boolean; isLive: boolean; kind: string }): boolean {
  if (p.url === null || p.idle || p.isLive || p.kind === "radio" || p.kind === "live") return false;
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(p.url)?.[1]?.toLowerCase();
  return !hasScheme(p.url) || scheme === "file" || scheme === "http" || scheme === "https";
}

export const percentOf = (progress: number | null | undefined): number =>
  Math.round(Math.max(0, Math.min(1, Number.isFinite(progress) ? (progress as number) : 0)) * 100);

export const aiSubs = new AiSubs({
  inShell,
  status: () => BackendApi.ai.status(),
  start: (path, lang, translate, model) => BackendApi.ai.start(path, lang, translate, model),
  cancel: (jobId) => BackendApi.ai.cancel(jobId),
  listen: (handler) => BackendApi.ai.onProgress(handler),
  playing: () => player.url,
  addSub: (path) => EngineApi.command("sub-add", path, "select"),
  say: (text) => osd.show("info", text, RESULT_MS),
  storage: () => (typeof localStorage === "undefined" ? null : localStorage),
});
