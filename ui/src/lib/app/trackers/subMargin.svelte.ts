// Keeps subtitles above the player's seek bar and control row while they show, and beside an
// open side panel.
import { untrack } from "svelte";
import { EngineApi, inShell } from "../../api/backend";
import type { Dispose } from "../../api/types";
import { playerUi } from "../../player/actions.svelte";
import { CONTROLS_HEIGHT, sideInset } from "../../player/layout";
import { player as playerStore } from "../../player/player.svelte";
import { nav as navStore } from "../../stores/nav.svelte";

export const BASE_MARGIN = 36;
// The engine's names of the formats whose lines keep their own style and margins.
const STYLED_CODECS = new Set(["ass", "ssa"]);
export const BASE_MARGIN_X = 25;
// The engine takes side margins up to this: a panel reaching further in, in a window under
// about 940 px high, still covers the ends of the longest lines.
export const MAX_MARGIN_X = 300;
export const MAX_MARGIN = 400;
export { CONTROLS_HEIGHT };

export interface OsdDimensions {
  w?: number;
  h?: number;
  mt?: number;
  mb?: number;
  ml?: number;
  mr?: number;
}

// The side margin (same units) that keeps a centred line clear of a panel reaching `side`
// pixels in from the window's right edge: the engine narrows both sides alike.
export function subMarginX(side: number, dims: OsdDimensions | null, ratio: number): number {
  if (!(side > 0) || !dims || !(Number(dims.h) > 0)) return BASE_MARGIN_X;
  const d = ratio > 0 && Number.isFinite(ratio) ? ratio : 1;
  const shown = (Number(dims.h) - (Number(dims.mt) || 0) - (Number(dims.mb) || 0)) / d;
  const bar = (Number(dims.mr) || 0) / d;
  if (!(shown > 0)) return BASE_MARGIN_X;
  return Math.min(MAX_MARGIN_X, Math.max(BASE_MARGIN_X, Math.round((Math.max(0, side - bar) / shown) * 720)));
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

// The engine's place for styled (ASS) lines, which keep their own margins: 100 is the bottom,
// and each percent lifts them by a hundredth of the picture's height. Lines placed by their own
// position (signs) stay where they are.
export const BOTTOM_POS = 100;
export function subPos(margin: number, styled: boolean): number {
  if (!styled || !(margin > BASE_MARGIN)) return BOTTOM_POS;
  return Math.max(0, BOTTOM_POS - Math.round(((margin - BASE_MARGIN) / 720) * 100));
}

export interface SubMarginDeps {
  inShell: boolean;
  view: () => { controls: boolean; open: boolean; mini: boolean; video: unknown; side: number; styled?: boolean };
  dimensions: () => Promise<unknown>;
  set: (margin: number) => Promise<unknown>;
  setX: (margin: number) => Promise<unknown>;
  // The lift of styled lines, which the engine's margin leaves where their style puts them.
  setPos?: (pos: number) => Promise<unknown>;
  ratio: () => number;
  onResize: (run: () => void) => Dispose;
}

// Until its first frame the engine knows no picture size: a margin that needs one is measured
// again, sooner first, then less often, unless a newer run comes.
export const MEASURE_RETRIES = 15;
const retryDelay = (retry: number) => Math.min(2000, 100 * 2 ** retry);
const hasPicture = (dims: OsdDimensions | null) => !!dims && Number(dims.h) > 0;

// Numbered runs: only the newest run's answer is applied, and only a changed margin is sent.
export function marginRunner(
  d: Pick<SubMarginDeps, "dimensions" | "set" | "ratio"> & Partial<Pick<SubMarginDeps, "setX" | "setPos">>,
): (reserved: number, side?: number, styled?: boolean) => Promise<void> {
  let sent: number | null = null;
  let sentX: number | null = null;
  let sentPos: number | null = null;
  let runs = 0;
  const run = async (reserved: number, side: number, styled: boolean, retry: number): Promise<void> => {
    const mine = ++runs;
    let dims: OsdDimensions | null = null;
    if (reserved > 0 || side > 0) {
      try {
        const answer = await d.dimensions();
        dims = answer && typeof answer === "object" ? (answer as OsdDimensions) : null;
      } catch {
        dims = null;
      }
    }
    if (mine !== runs) return;
    if ((reserved > 0 || side > 0) && !hasPicture(dims) && retry < MEASURE_RETRIES)
      setTimeout(() => {
        if (mine === runs) void run(reserved, side, styled, retry + 1);
      }, retryDelay(retry));
    const margin = subMargin(reserved, dims, d.ratio());
    if (margin !== sent) {
      sent = margin;
      d.set(margin).catch(() => {});
    }
    const marginX = subMarginX(side, dims, d.ratio());
    if (d.setX && marginX !== sentX) {
      sentX = marginX;
      d.setX(marginX).catch(() => {});
    }
    const pos = subPos(margin, styled);
    if (d.setPos && pos !== (sentPos ?? BOTTOM_POS)) {
      sentPos = pos;
      d.setPos(pos).catch(() => {});
    }
  };
  return (reserved, side = 0, styled = false) => run(reserved, side, styled, 0);
}

export const reservedHeight = (v: { controls: boolean; open: boolean; mini: boolean }) =>
  v.open && !v.mini && v.controls ? CONTROLS_HEIGHT : 0;

// An open side panel's reach into the picture, while the player view shows.
export const reservedSide = (v: { open: boolean; mini: boolean; side: number }) => (v.open && !v.mini ? v.side : 0);

export function watchSubMargin(d: SubMarginDeps): Dispose {
  if (!d.inShell) return () => {};
  const run = marginRunner(d);
  let reserved = 0;
  let side = 0;
  let styled = false;
  const stopEffect = $effect.root(() => {
    $effect(() => {
      const view = d.view();
      reserved = reservedHeight(view);
      side = reservedSide(view);
      styled = view.styled === true;
      const [r, s, a] = [reserved, side, styled];
      untrack(() => void run(r, s, a));
    });
  });
  const stopResize = d.onResize(() => void run(reserved, side, styled));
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
      side: sideInset(playerUi.panel, playerUi.subsTab),
      styled: playerStore.tracks.some((t) => t.type === "sub" && t.selected === true && STYLED_CODECS.has(t.codec ?? "")),
    }),
    dimensions: () => EngineApi.get("osd-dimensions"),
    set: (margin) => EngineApi.set("sub-margin-y", margin),
    setX: (margin) => EngineApi.set("sub-margin-x", margin),
    setPos: (pos) => EngineApi.set("sub-pos", pos),
    ratio: () => window.devicePixelRatio || 1,
    onResize: (run) => {
      window.addEventListener("resize", run);
      return () => window.removeEventListener("resize", run);
    },
  });
