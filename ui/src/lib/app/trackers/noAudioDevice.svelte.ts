// The notice that playback goes on without sound because no audio device exists.
import { untrack } from "svelte";
import type { Dispose } from "../../api/types";
import { t } from "../../i18n/i18n.svelte";
import { player as playerStore } from "../../player/player.svelte";
import { osd as osdStore, type Osd } from "../../services/osd.svelte";
import { toasts as toastsStore, type Toasts } from "../../services/toasts.svelte";

export interface NoAudioDeps {
  player: { readonly url: string | null; readonly noAudioDevice: boolean };
  osd: Pick<Osd, "show">;
  toasts: Pick<Toasts, "show">;
}

// Tells once per address.
export function noAudioNotice(d: Pick<NoAudioDeps, "osd" | "toasts">): (url: string | null, missing: boolean) => void {
  const told = new Set<string>();
  return (url, missing) => {
    if (!missing || url === null || told.has(url)) return;
    told.add(url);
    d.osd.show("info", t("소리 장치 없음 · 소리 없이 재생 중"), 3000);
    d.toasts.show(
      t("소리 장치를 찾지 못해 소리 없이 재생해요 — 스피커·이어폰 연결을 확인해 주세요"),
      undefined,
      6000,
      "no-audio",
    );
  };
}

export function watchNoAudioDevice(d: NoAudioDeps): Dispose {
  const notice = noAudioNotice(d);
  return $effect.root(() => {
    $effect(() => {
      const url = d.player.url;
      const missing = d.player.noAudioDevice;
      untrack(() => notice(url, missing));
    });
  });
}

export const installNoAudioDevice = (): Dispose =>
  watchNoAudioDevice({ player: playerStore, osd: osdStore, toasts: toastsStore });
