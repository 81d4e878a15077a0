// The settings rows that act rather than store: file associations, the backup, the storage in
// use, the history, online video. One instance per opening of the screen.
import type { AssocStatus, StorageUsage, YtdlpProgress, YtdlpStatus } from "../lib/api/types";
import type { Settings } from "../lib/api/settings";
import { size } from "../lib/format";
import { textKey } from "../lib/i18n/i18n.svelte";
import { errorText } from "../lib/player/address";

export type ClearKind = "podcasts" | "thumbs";
type Translate = (key: string, values?: Record<string, string | number>) => string;

// The association status line: the text and whether it reads as success.
export function assocLine(status: AssocStatus | null, t: Translate): { text: string; good: boolean } | null {
  if (!status) return null;
  const quen = status.quen.length;
  const other = status.other.length;
  if (quen > 0 && other === 0) return { text: t("모든 형식({n}개)이 Quen으로 열려요", { n: quen + other }), good: true };
  if (quen > 0 && other > 0) return { text: t("{total}개 중 {n}개가 Quen으로 열려요", { total: quen + other, n: quen }), good: false };
  return null;
}

export interface StorageItem {
  kind: ClearKind | "recordings";
  label: string;
  bytes: number;
  clearable: boolean;
}

export function storageItems(usage: StorageUsage | null): StorageItem[] {
  if (!usage) return [];
  const items: StorageItem[] = [
    { kind: "podcasts", label: textKey("저장한 팟캐스트"), bytes: usage.podcastsBytes, clearable: true },
    { kind: "thumbs", label: textKey("미리보기 캐시"), bytes: usage.thumbsBytes, clearable: true },
  ];
  if (usage.recordingsBytes !== null && usage.recordingsBytes !== undefined)
    items.push({ kind: "recordings", label: textKey("녹음 (음악 › Quen 녹음)"), bytes: usage.recordingsBytes, clearable: false });
  return items;
}

export const sizeText = (bytes: number): string => size(bytes) || "0 B";

export function storageTotal(items: readonly StorageItem[]): string {
  return sizeText(items.reduce((sum, item) => sum + (Number.isFinite(item.bytes) ? item.bytes : 0), 0));
}

// An item shows its clear chip only when it can be cleared and holds something.
export const showsClear = (item: StorageItem): boolean => item.clearable && item.bytes > 0;

export function exportName(date: Date, t: Translate): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${t("Quen 설정")} ${date.getFullYear()}${two(date.getMonth() + 1)}${two(date.getDate())}.json`;
}

// The toast of a failed import: the backend's text without a leading "Error:".
export function importErrorText(error: unknown, t: Translate): string {
  const text = errorText(error).replace(/^Error:\s*/, "").trim();
  return text === "" ? t("설정을 불러오지 못했어요") : text;
}

// Shown when the shell has not reported the program's version.
export const VERSION_FALLBACK = "8.5.0";

export const BACKUP_FILTER = textKey("Quen 설정 백업");

export interface ActionDeps {
  inShell: boolean;
  t: Translate;
  toast: (text: string) => void;
  assoc: { status: () => Promise<AssocStatus>; unregister: () => Promise<AssocStatus> };
  setupFileAssociation: () => Promise<AssocStatus | null>;
  dialogs: {
    save: (options: Record<string, unknown>) => Promise<unknown>;
    open: (options: Record<string, unknown>) => Promise<unknown>;
  };
  backup: { export: (path: string) => Promise<unknown>; import: (path: string) => Promise<Settings> };
  // The settings store takes the imported record; the key fields follow it.
  adoptImport: (record: Settings) => void;
  // After a failed import the backend's record is read again: it may have taken part of it.
  reloadSettings: () => Promise<void>;
  storage: { usage: () => Promise<StorageUsage>; clear: (kind: ClearKind) => Promise<StorageUsage> };
  afterPodcastsCleared: () => void;
  history: { clear: () => Promise<unknown>; emptyList: () => void };
  ytdlp: {
    status: () => Promise<YtdlpStatus>;
    onProgress: (handler: (event: YtdlpProgress) => void) => Promise<() => void>;
    enable: () => Promise<boolean>;
  };
  now: () => Date;
}

export class SettingsActions {
  assoc = $state.raw<AssocStatus | null>(null);
  assocBusy = $state(false);
  usage = $state.raw<StorageUsage | null>(null);
  confirming = $state<ClearKind | null>(null);
  clearing = $state(false);
  historyConfirm = $state(false);
  ytdlp = $state.raw<YtdlpStatus | null>(null);
  ytdlpBusy = $state(false);
  progress = $state(0);
  readonly items = $derived(storageItems(this.usage));
  #open = true;
  #stops: Array<() => void> = [];

  constructor(private readonly d: ActionDeps) {}

  // Asks everything the rows show; the returned stop ends the listeners.
  start(focusTarget?: Pick<Window, "addEventListener" | "removeEventListener">): () => void {
    if (this.d.inShell) {
      void this.refreshAssoc();
      this.d.storage.usage().then(
        (usage) => this.#open && (this.usage = usage),
        () => {},
      );
      this.d.ytdlp.status().then(
        (status) => this.#open && (this.ytdlp = status),
        () => {},
      );
      this.d.ytdlp
        .onProgress((event) => {
          if (event.stage === "download") this.progress = event.progress;
        })
        .then(
          (stop) => (this.#open ? this.#stops.push(stop) : stop()),
          () => {},
        );
      if (focusTarget) {
        const onFocus = () => void this.refreshAssoc();
        focusTarget.addEventListener("focus", onFocus);
        this.#stops.push(() => focusTarget.removeEventListener("focus", onFocus));
      }
    }
    return () => {
      this.#open = false;
      for (const stop of this.#stops.splice(0)) stop();
    };
  }

  async refreshAssoc(): Promise<void> {
    if (!this.d.inShell) return;
    try {
      const status = await this.d.assoc.status();
      if (this.#open) this.assoc = status;
    } catch {
      // the status stays as it was
    }
  }

  async setupAssoc(): Promise<void> {
    if (this.assocBusy) return;
    this.assocBusy = true;
    try {
      const status = await this.d.setupFileAssociation();
      if (status && this.#open) this.assoc = status;
    } finally {
      this.assocBusy = false;
    }
  }

  async unregisterAssoc(): Promise<void> {
    try {
      const status = await this.d.assoc.unregister();
      if (this.#open) this.assoc = status;
      this.d.toast(this.d.t("Quen 파일 연결과 탐색기 메뉴를 지웠어요"));
    } catch (error) {
      console.warn("file association removal failed", error);
      this.d.toast(errorText(error));
    }
  }

  async exportBackup(): Promise<void> {
    const { t } = this.d;
    try {
      const path = await this.d.dialogs.save({
        title: t("설정 내보내기"),
        defaultPath: exportName(this.d.now(), t),
        filters: [{ name: t(BACKUP_FILTER), extensions: ["json"] }],
      });
      if (typeof path !== "string" || path === "") return;
      await this.d.backup.export(path);
      this.d.toast(t("설정을 파일로 저장했어요"));
    } catch (error) {
      console.error("backup export failed", error);
      this.d.toast(t("설정을 저장하지 못했어요"));
    }
  }

  async importBackup(): Promise<void> {
    const { t } = this.d;
    try {
      const path = await this.d.dialogs.open({
        title: t("설정 가져오기"),
        multiple: false,
        filters: [{ name: t(BACKUP_FILTER), extensions: ["json"] }],
      });
      if (typeof path !== "string" || path === "") return;
      const record = await this.d.backup.import(path);
      this.d.adoptImport(record);
      this.d.toast(t("설정을 불러왔어요"));
    } catch (error) {
      this.d.toast(importErrorText(error, t));
      await this.d.reloadSettings().catch((reason: unknown) => console.error("settings reload failed", reason));
    }
  }

  askClear(kind: ClearKind): void {
    this.confirming = kind;
  }

  cancelClear(): void {
    this.confirming = null;
  }

  async confirmClear(): Promise<void> {
    const kind = this.confirming;
    if (kind === null || this.clearing) return;
    const { t } = this.d;
    this.confirming = null;
    this.clearing = true;
    try {
      const usage = await this.d.storage.clear(kind);
      if (this.#open) this.usage = usage;
      if (kind === "podcasts") this.d.afterPodcastsCleared();
      this.d.toast(t(kind === "podcasts" ? "저장한 에피소드를 모두 지웠어요" : "미리보기 캐시를 비웠어요"));
    } catch (error) {
      console.warn("storage clear failed", error);
      this.d.toast(t("지우지 못했어요"));
    } finally {
      this.clearing = false;
    }
  }

  async clearHistory(): Promise<void> {
    const { t } = this.d;
    this.historyConfirm = false;
    try {
      await this.d.history.clear();
      this.d.history.emptyList();
      this.d.toast(t("기록을 모두 지웠어요"));
    } catch (error) {
      console.warn("history clear failed", error);
      this.d.toast(t("기록을 지우지 못했어요"));
    }
  }

  async enableOnlineVideo(): Promise<void> {
    if (this.ytdlpBusy || !this.d.inShell) return;
    this.ytdlpBusy = true;
    this.progress = 0;
    try {
      await this.d.ytdlp.enable();
      try {
        const status = await this.d.ytdlp.status();
        if (this.#open) this.ytdlp = status;
      } catch {
        // the previous answer stays
      }
    } finally {
      this.ytdlpBusy = false;
    }
  }
}

// "준비 중… {pct}%" while a download reports progress, else "준비 중…".
export function preparingText(progress: number, t: Translate): string {
  return progress > 0 ? t("준비 중… {pct}%", { pct: Math.round(progress * 100) }) : t("준비 중…");
}
