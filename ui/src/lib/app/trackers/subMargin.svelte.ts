// Keeps subtitles above the player's control bar while it shows.
import { untrack } from "svelte";
import { EngineApi, inShell } from "../../api/backend";
import type { Dispose } from "../../api/types";
import { playerUi } from "../../player/actions.svelte";
import { player as playerStore } from "../../player/player.svelte";
import { nav as navStore } from "../../stores/nav.svelte";

export const BASE_MARGIN = 36;
export const CONTROLS_HEIGHT = 132;
export const MAX_MARGIN = 400;

export interface OsdDimensions {
  w?: number;
  h?: number;
  mt?: number;
  mb?: number;
}

// The margin (in the engine's 720-line units) that lifts subtitles over the reserved height.
export function subMargin(reserved: number, dims: OsdDimensions | null, ratio: number): number {
  if (!(reserved > 0) || !dims || !(Number(dims.h) > 0)) return BASE_MARGIN;
  const d = ratio > 0 && Number.isFinite(ratio) ? ratio : 1;
  const h = Number(dims.h);
  const mt = Number(dims.mt) || 0;
  const mb = Number(dims.mb) || 0;
  const shown = (h - mt - mb) / d;
  const bar = mb / d;
  if (!(shown > 0)) return BASE_MARGIN;
  return Math.min(MAX_MARGIN, BASE_MARGIN + Math.round((Math.max(0, reserved - bar) / shown) * 720));
}

export interface SubMarginDeps {
  inShell: boolean;
  view: () => { controls: boolean; open: boolean; mini: boolean; video: unknown };
  dimensions: () => Promise<unknown>;
  set: (margin: number) => Promise<unknown>;
  ratio: () => number;
  onResize: (run: () => void) => Dispose;
}

// Numbered runs: only the newest run's answer is applied, and only a changed margin is sent.
export function marginRunner(d: Pick<SubMarginDeps, "dimensions" | "set" | "ratio">): (reserved: number) => Promise<void> {
  let sent: number | null = null;
  let runs = 0;
  return async (reserved) => {
    const mine = ++runs;
    let dims: OsdDimensions | null = null;
    if (reserved > 0) {
      try {
        const answer = await d.dimensions();
        dims = answer && typeof answer === "object" ? (answer as OsdDimensions) : null;
      } catch {
        dims = null;
      }
    }
    if (mine !== runs) return;
    const margin = subMargin(reserved, dims, d.ratio());
    if (margin === sent) return;
    sent = margin;
    d.set(margin).catch(() => {});
  };
}

export const reservedHeight = (v: { controls: boolean; open: boolean; mini: boolean }) =>
  v.open && !v.mini && v.controls ? CONTROLS_HEIGHT : 0;

export function watchSubMargin(d: SubMarginDeps): Dispose {
  if (!d.inShell) return () => {};
  const run = marginRunner(d);
  let reserved = 0;
  const stopEffect = $effect.root(() => {
    $effect(() => {
      const now = reservedHeight(d.view());
      reserved = now;
      untrack(() => void run(now));
    });
  });
  const stopResize = d.onResize(() => void run(reserved));
  return () => {
    stopEffect();
    stopResize();
  };
}

export const installSubMargin = (): Dispose =>
  watchSubMargin({
    inShell,
    view: () => ({
      controls: playerUi.controlsVisible,
      open: navStore.playerOpen,
      mini: navStore.mini,
      video: playerStore.videoParams,
    }),
    dimensions: () => EngineApi.get("osd-dimensions"),
    set: (margin) => EngineApi.set("sub-margin-y", margin),
    ratio: () => window.devicePixelRatio || 1,
    onResize: (run) => {
      window.addEventListener("resize", run);
      return () => window.removeEventListener("resize", run);
    },
  });
