// Saves the A-B section of a local file as a new file, one export at a time.
import { BackendApi, inShell } from "../api/backend";
import type { ClipMode, ClipProgress, ClipResult } from "../api/types";
import { t, textKey } from "../i18n/i18n.svelte";
import { osd as osdStore, type Osd } from "../services/osd.svelte";
import { toasts as toastStore, type Toasts } from "../services/toasts.svelte";
import { isLocalAddress } from "./labels";
import { player as playerStore, type PlayerStore } from "./player.svelte";

export const CLIP_MODES = [
  {
    mode: "copy",
    label: textKey("빠르게 (원본 화질)"),
    hint: textKey("다시 인코딩하지 않아 몇 초면 끝나요. 시작점이 가까운 키프레임으로 맞춰져요"),
    name: textKey("클립"),
  },
  { mode: "mp4", label: textKey("정확하게 (MP4)"), hint: textKey("A-B 그대로 자르고 H.264/AAC로 다시 만들어요"), name: textKey("MP4 클립") },
  { mode: "gif", label: textKey("움짤 (GIF)"), hint: textKey("최대 15초, 가로 480px, 초당 12장"), name: "GIF" },
] as const satisfies ReadonlyArray<{ mode: ClipMode; label: string; hint: string; name: string }>;

export interface ClipDeps {
  player: PlayerStore;
  osd: Osd;
  toasts: Pick<Toasts, "show">;
  exportClip: (path: string, start: number, end: number, mode: ClipMode) => Promise<ClipResult>;
  onProgress: (handler: (p: ClipProgress) => void) => Promise<() => void>;
  reveal: (path: string) => Promise<unknown>;
  inShell: boolean;
}

// The name after the last "\\" or "/".
export const fileName = (path: string) => path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);

const TOAST_MS = 6000;
const OSD_MS = 1500;

export class ClipExporter {
  busy = $state(false);
  progress = $state(0);
  mode = $state<ClipMode>("copy");

  constructor(private readonly d: ClipDeps) {}

  get available(): boolean {
    const p = this.d.player;
    return p.abLoopA !== null && p.abLoopB !== null && p.url !== null && isLocalAddress(p.url) && !p.isLive;
  }

  async export(mode: ClipMode): Promise<void> {
    const { player, osd } = this.d;
    if (this.busy || !this.available || !this.d.inShell) return;
    const a = player.abLoopA!;
    const b = player.abLoopB!;
    const path = player.url!;
    const name = t(CLIP_MODES.find((m) => m.mode === mode)!.name);
    this.busy = true;
    this.mode = mode;
    this.progress = 0;
    osd.show("info", t("{clip} 저장 중…", { clip: name }), OSD_MS);
    let stop: (() => void) | null = null;
    try {
      stop = await this.d.onProgress((event) => {
        if (event.mode !== mode || event.done) return;
        this.progress = event.progress;
        osd.show("info", t("{clip} 저장 중 {p}%", { clip: name, p: Math.round(event.progress * 100) }), OSD_MS);
      });
    } catch {
      // the export goes on without progress
    }
    try {
      const result = await this.d.exportClip(path, a, b, mode);
      osd.show("info", t("{clip:을} 저장했어요", { clip: name }));
      this.d.toasts.show(
        t("저장했어요 · {name}", { name: fileName(result.path) }),
        { label: t("폴더에서 보기"), run: () => void this.d.reveal(result.path).catch(() => {}) },
        TOAST_MS,
      );
    } catch (error) {
      console.error("clip export failed", error);
      osd.clear();
      this.d.toasts.show(
        typeof error === "string" ? t("구간을 저장하지 못했어요 — {error}", { error }) : t("구간을 저장하지 못했어요"),
        undefined,
        TOAST_MS,
      );
    } finally {
      stop?.();
      this.busy = false;
      this.progress = 0;
    }
  }
}

export const clipExporter = new ClipExporter({
  player: playerStore,
  osd: osdStore,
  toasts: toastStore,
  exportClip: (path, start, end, mode) => BackendApi.clip.export(path, start, end, mode),
  onProgress: (handler) => BackendApi.clip.onProgress(handler),
  reveal: (path) => BackendApi.record.reveal(path),
  inShell,
});
