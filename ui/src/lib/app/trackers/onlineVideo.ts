// The online-video tools (yt-dlp and Deno): made ready before an online address plays, and
// turned on from the settings screen.
import { BackendApi, inShell } from "../../api/backend";
import type { Dispose, YtdlpProgress, YtdlpStatus } from "../../api/types";
import { t } from "../../i18n/i18n.svelte";
import { isOnlineVideo } from "../../player/address";
import { toasts as toastsStore, type Toasts } from "../../services/toasts.svelte";

const KEY = "ytdlp";
const PREPARE_MS = 8000;

export interface OnlineVideoDeps {
  inShell: boolean;
  status: () => Promise<YtdlpStatus>;
  ensure: () => Promise<YtdlpStatus>;
  onProgress: (handler: (event: YtdlpProgress) => void) => Promise<Dispose>;
  toasts: Pick<Toasts, "show">;
  isOnline: (url: string) => boolean;
}

export function createOnlineVideo(d: OnlineVideoDeps) {
  // Not stored: every page start asks the backend again.
  let ready = false;

  async function ensureOnlineVideo(url: string): Promise<void> {
    if (!d.inShell || ready || !d.isOnline(url)) return;
    let release: Dispose = () => {};
    try {
      const status = await d.status();
      if (status.installed && !status.busy) {
        ready = true;
        return;
      }
      d.toasts.show(t("온라인 영상 준비 중…"), undefined, PREPARE_MS, KEY);
      try {
        release = await d.onProgress((event) => {
          if (event.stage !== "download" || !(event.progress > 0)) return;
          const step = event.message === "deno" ? "2/2" : "1/2";
          const pct = Math.round(event.progress * 100);
          d.toasts.show(t("온라인 영상 준비 중 ({step})… {pct}%", { step, pct }), undefined, PREPARE_MS, KEY);
        });
      } catch {
        // the preparation goes on without its percentages
      }
      await d.ensure();
      ready = true;
      d.toasts.show(t("온라인 영상을 재생할 수 있어요"), undefined, 3200, KEY);
    } catch (error) {
      console.warn("yt-dlp", error);
      d.toasts.show(t("온라인 영상 지원을 준비하지 못했어요 — 인터넷 연결을 확인해 주세요"), undefined, 3200, KEY);
    } finally {
      release();
    }
  }

  async function enableOnlineVideo(): Promise<boolean> {
    if (!d.inShell) return false;
    ready = false;
    d.toasts.show(t("온라인 영상 준비 중…"), undefined, PREPARE_MS, KEY);
    try {
      const status = await d.ensure();
      ready = status.installed;
      d.toasts.show(
        status.installed
          ? t("온라인 영상 지원을 켰어요 (yt-dlp {version})", { version: status.version ?? "" })
          : t("온라인 영상 지원을 켜지 못했어요"),
        undefined,
        3200,
        KEY,
      );
      return status.installed;
    } catch (error) {
      console.warn("yt-dlp", error);
      d.toasts.show(t("온라인 영상 지원을 켜지 못했어요 — 인터넷 연결을 확인해 주세요"), undefined, 3200, KEY);
      return false;
    }
  }

  return { ensureOnlineVideo, enableOnlineVideo, isReady: () => ready };
}

const onlineVideo = createOnlineVideo({
  inShell,
  status: () => BackendApi.ytdlp.status(),
  ensure: () => BackendApi.ytdlp.ensure(),
  onProgress: BackendApi.ytdlp.onProgress,
  toasts: toastsStore,
  isOnline: isOnlineVideo,
});

export const { ensureOnlineVideo, enableOnlineVideo } = onlineVideo;
