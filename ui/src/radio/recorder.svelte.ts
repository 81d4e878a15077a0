// What the recorder does and has saved, as the radio screen shows it.
import { untrack } from "svelte";
import { BackendApi, inShell } from "../lib/api/backend";
import type { RecorderState, RecordingEntry } from "../lib/api/types";
import { t } from "../lib/i18n/i18n.svelte";
import { toasts as toastsStore, type Toasts } from "../lib/services/toasts.svelte";

export interface RecorderBackend {
  start(title: string): Promise<RecorderState>;
  stop(): Promise<RecordingEntry | null>;
  status(): Promise<RecorderState>;
  list(): Promise<RecordingEntry[]>;
  remove(path: string): Promise<unknown>;
  onState(handler: (state: RecorderState) => void): Promise<() => void>;
}

export interface RecorderDeps {
  backend: RecorderBackend;
  toasts: Toasts;
  inShell: boolean;
  clock: () => number;
}

export type ListStatus = "idle" | "loading" | "ready" | "error";

const failureText = (error: unknown, fallback: string) => (typeof error === "string" && error !== "" ? error : fallback);

const isEntry = (v: unknown): v is RecordingEntry =>
  !!v && typeof v === "object" && typeof (v as RecordingEntry).path === "string";

export class Recorder {
  recording = $state(false);
  started = $state(0);
  title = $state("");
  elapsed = $state(0);
  busy = $state(false);
  list = $state.raw<RecordingEntry[]>([]);
  listStatus = $state<ListStatus>("idle");
  #timer: ReturnType<typeof setInterval> | undefined;
  #initialised = false;
  #listing: Promise<void> | null = null;

  constructor(private readonly d: RecorderDeps) {}

  async init(): Promise<void> {
    if (!this.d.inShell || this.#initialised) return;
    this.#initialised = true;
    try {
      await this.d.backend.onState((state) => this.apply(state, true));
      this.apply(await this.d.backend.status(), false);
    } catch (error) {
      console.warn("record", error);
    }
  }

  #tick(): void {
    this.elapsed = Math.max(0, Math.floor((this.d.clock() - this.started) / 1000));
  }

  apply(state: RecorderState, fromEvent: boolean): void {
    this.recording = state.recording === true;
    this.started = state.started ?? 0;
    this.title = state.title ?? "";
    clearInterval(this.#timer);
    this.#timer = undefined;
    if (this.recording) {
      this.#tick();
      this.#timer = setInterval(() => this.#tick(), 1000);
    } else this.elapsed = 0;
    if (!fromEvent || this.recording) return;
    if (isEntry(state.saved)) {
      this.#add(state.saved);
      if (state.reason) this.d.toasts.show(t("방송이 바뀌어 녹음을 멈추고 저장했어요"));
    } else if (state.reason) this.d.toasts.show(t("녹음을 멈췄어요"));
  }

  // Keyed by path, so an event and an answer carrying one recording list it once.
  #add(entry: RecordingEntry): void {
    this.list = [entry, ...this.list.filter((e) => e.path !== entry.path)];
  }

  async toggle(title: string): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      if (this.recording) {
        const entry = await this.d.backend.stop();
        this.apply({ recording: false, path: null, title: null, started: null, reason: null }, false);
        if (isEntry(entry)) {
          this.#add(entry);
          this.d.toasts.show(t("녹음함에 저장했어요 · {name}", { name: entry.name }));
        } else this.d.toasts.show(t("녹음된 내용이 없어 저장하지 않았어요"));
      } else {
        this.apply(await this.d.backend.start(title), false);
        this.d.toasts.show(t("녹음을 시작했어요"));
      }
    } catch (error) {
      this.d.toasts.show(failureText(error, t("녹음하지 못했어요")));
    } finally {
      this.busy = false;
    }
  }

  // One request at a time, untracked: the tab's effect that asks must not depend on the status
  // written here.
  load(): Promise<void> {
    return untrack(() => {
      this.#listing ??= this.#list().finally(() => (this.#listing = null));
      return this.#listing;
    });
  }

  async #list(): Promise<void> {
    if (!this.d.inShell) {
      this.listStatus = "error";
      return;
    }
    if (this.listStatus !== "ready") this.listStatus = "loading";
    try {
      const answer = await this.d.backend.list();
      this.list = Array.isArray(answer) ? answer : [];
      this.listStatus = "ready";
    } catch {
      this.listStatus = "error";
    }
  }

  async remove(entry: RecordingEntry): Promise<void> {
    try {
      await this.d.backend.remove(entry.path);
      this.list = this.list.filter((e) => e.path !== entry.path);
      this.d.toasts.show(t("녹음을 지웠어요"));
    } catch (error) {
      this.d.toasts.show(failureText(error, t("지우지 못했어요")));
    }
  }
}

export const recorder = new Recorder({
  backend: {
    start: (title) => BackendApi.record.start(title),
    stop: () => BackendApi.record.stop(),
    status: () => BackendApi.record.status(),
    list: () => BackendApi.record.list(),
    remove: (path) => BackendApi.record.remove(path),
    onState: (handler) => BackendApi.record.onState(handler),
  },
  toasts: toastsStore,
  inShell,
  clock: () => Date.now(),
});
