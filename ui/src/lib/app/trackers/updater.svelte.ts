// The program's own update: the daily check, the installer download and its start.
import { BackendApi, inShell, shellOp } from "../../api/backend";
import type { Dispose, UpdateInfo, UpdateProgress } from "../../api/types";
import { t } from "../../i18n/i18n.svelte";
import { errorText } from "../../player/address";
import { toasts as toastsStore, type Toasts } from "../../services/toasts.svelte";

export const CHECKED_AT_KEY = "quen.updateCheckedAt";
export const CHECK_INTERVAL_MS = 86_400_000;
export const CHECK_DELAY_MS = 8_000;
// The maker's product page; the backend's answer names the page it really asked, which tests
// point at a loopback server.
export const PRODUCT_PAGE = "https://tarnwick.net/programs/quen-player";

export type UpdatePhase = "idle" | "downloading" | "ready" | "installing" | "error";

export interface UpdaterDeps {
  inShell: boolean;
  version: () => Promise<unknown>;
  check: () => Promise<UpdateInfo>;
  download: () => Promise<unknown>;
  install: () => Promise<unknown>;
  onProgress: (handler: (event: UpdateProgress) => void) => Promise<Dispose>;
  storage: () => Pick<Storage, "getItem" | "setItem"> | null;
  now: () => number;
  toasts: Pick<Toasts, "show">;
  openUrl: (url: string) => Promise<unknown>;
}

export function siteRoot(page: string): string {
  try {
    return `${new URL(page).origin}/`;
  } catch {
    return page;
  }
}

export function progressText(received: number, total: number): string {
  if (total > 0) return `${Math.floor((received / total) * 100)}%`;
  return `${(received / 1_048_576).toFixed(1)}MB`;
}

export class Updater {
  current = $state("");
  info = $state.raw<UpdateInfo | null>(null);
  checking = $state(false);
  error = $state("");
  phase = $state<UpdatePhase>("idle");
  received = $state(0);
  total = $state(0);
  installError = $state("");
  readonly installable = $derived(this.info !== null && this.info.newer && !!this.info.installer);

  constructor(private readonly d: UpdaterDeps) {}

  get page(): string {
    return this.info?.url || PRODUCT_PAGE;
  }

  async loadVersion(): Promise<void> {
    if (!this.d.inShell || this.current !== "") return;
    try {
      const version = await this.d.version();
      if (this.current === "") this.current = typeof version === "string" ? version : "";
    } catch {
      // the version stays unknown until a check answers it
    }
  }

  async check(): Promise<UpdateInfo | null> {
    if (!this.d.inShell || this.checking) return this.info;
    this.checking = true;
    this.error = "";
    try {
      const info = await this.d.check();
      this.info = info;
      this.current = info.current;
      try {
        this.d.storage()?.setItem(CHECKED_AT_KEY, String(this.d.now()));
      } catch {
        // the next start only checks again
      }
    } catch (error) {
      this.error = errorText(error);
    } finally {
      this.checking = false;
    }
    return this.info;
  }

  async download(): Promise<boolean> {
    if (!this.d.inShell) return false;
    if (this.phase === "ready") return true;
    if (this.phase === "downloading" || this.phase === "installing") return false;
    this.phase = "downloading";
    this.installError = "";
    this.received = 0;
    this.total = 0;
    let release: Dispose = () => {};
    try {
      release = await this.d.onProgress((event) => {
        if (event.stage !== "download" && event.stage !== "verify") return;
        this.received = event.received;
        this.total = event.total;
      });
    } catch {
      // the download runs without its progress
    }
    try {
      await this.d.download();
      this.phase = "ready";
      return true;
    } catch (error) {
      this.installError = errorText(error);
      this.phase = "error";
      return false;
    } finally {
      release();
    }
  }

  async install(): Promise<void> {
    if (this.phase !== "ready") return;
    this.phase = "installing";
    try {
      await this.d.install();
    } catch (error) {
      this.installError = errorText(error);
      this.phase = "error";
      this.d.toasts.show(
        t("설치를 시작하지 못했어요 — {error}", { error: this.installError }),
        this.#pageAction(),
        8000,
      );
    }
  }

  #pageAction() {
    return { label: t("다운로드 페이지"), run: () => void this.openDownloadPage() };
  }

  async openDownloadPage(): Promise<void> {
    await this.d.openUrl(this.page).catch(() => {});
  }

  async openSite(): Promise<void> {
    await this.d.openUrl(siteRoot(this.page)).catch(() => {});
  }

  async downloadAndOffer(): Promise<void> {
    this.d.toasts.show(t("업데이트를 내려받고 있어요…"), undefined, 4000);
    if (await this.download()) {
      this.d.toasts.show(
        t("새 버전 {v} 준비가 끝났어요", { v: this.info?.latest ?? "" }),
        { label: t("다시 시작해서 설치"), run: () => void this.install() },
        20_000,
      );
    } else if (this.phase === "error") {
      this.d.toasts.show(t("업데이트를 내려받지 못했어요"), this.#pageAction(), 8000);
    }
  }

  #lastCheck(): number {
    try {
      const stored = Number(this.d.storage()?.getItem(CHECKED_AT_KEY) ?? "0");
      return Number.isFinite(stored) ? stored : 0;
    } catch {
      return 0;
    }
  }

  // The automatic check: once a day, 8 s after start-up is ready.
  schedule(): Dispose {
    if (!this.d.inShell) return () => {};
    if (this.d.now() - this.#lastCheck() < CHECK_INTERVAL_MS) return () => {};
    const timer = setTimeout(() => void this.#autoCheck(), CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }

  async #autoCheck(): Promise<void> {
    const info = await this.check();
    if (!info?.newer || !info.latest) return;
    const action = this.installable
      ? { label: t("업데이트 설치"), run: () => void this.downloadAndOffer() }
      : { label: t("내려받기"), run: () => void this.openDownloadPage() };
    this.d.toasts.show(t("새 버전 {v:이} 나왔어요", { v: info.latest }), action, 10_000);
  }
}

function localStore(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export const updater = new Updater({
  inShell,
  version: () => shellOp("app", "version"),
  check: () => BackendApi.update.check(),
  download: () => BackendApi.update.download(),
  install: () => BackendApi.update.install(),
  onProgress: BackendApi.update.onProgress,
  storage: localStore,
  now: () => Date.now(),
  toasts: toastsStore,
  openUrl: (url) => shellOp("opener", "open_url", { url }),
});

export const scheduleUpdateCheck = (): Dispose => updater.schedule();
