// The player screen's input rules and texts, apart from the components so they can be tested.
import { clockTime } from "../lib/format";
import { stepShortText } from "../lib/app/seekSteps";
import { t } from "../lib/i18n/i18n.svelte";
import { LIVE_EDGE, liveWindow } from "../lib/player/clock";
import { wheelAction, WheelSteps, type PlayerActions, type PlayerUi, type WheelLike } from "../lib/player/actions.svelte";
import type { PlayerStore } from "../lib/player/player.svelte";
import { MINUS } from "../lib/player/numbers";

export { stepText } from "../lib/app/seekSteps";

// The seek step drawn inside the skip icons.
export function stepIconText(seconds: number): string {
  return Math.round(seconds * 10) === 0 ? "10" : stepShortText(seconds);
}

// The control row's elapsed or remaining time.
export function rowTime(p: Pick<PlayerStore, "isLive" | "duration" | "timePos" | "cacheTime">, time: number, remaining: boolean): string {
  if (p.isLive) {
    const behind = liveWindow(p.timePos, p.cacheTime).end - time;
    return behind < LIVE_EDGE ? t("실시간") : clockTime(-behind);
  }
  const hours = p.duration >= 3600;
  if (remaining && p.duration > 0) return clockTime(-(p.duration - time), hours);
  return clockTime(time, hours);
}

export const LIVE_RANGE_TEXT = `${MINUS}30:00`;

// A control of the player's chrome clicked with the pointer gives the keys back to the player,
// so Enter is full screen as the help says, not that control pressed again. A control reached
// with Tab, or clicked from the keyboard (detail 0), keeps its focus.
export function releasePointerFocus(e: MouseEvent): void {
  if (e.detail === 0 || !(e.target instanceof Element)) return;
  const control = e.target.closest<HTMLElement>('button, [role="button"], [role="switch"]');
  if (control !== null && document.activeElement === control) control.blur();
}

export interface ClickDeps {
  ui: PlayerUi;
  player: PlayerStore;
  actions: Pick<PlayerActions, "togglePause" | "toggleFullscreen">;
  clearOsd: () => void;
  clock: () => number;
}

export const MENU_QUIET_MS = 400;
export const MORE_QUIET_MS = 300;

// Clicks on the picture: one toggles pause, a second undoes it and switches full screen.
// A click sequence counts only when its first press was on the picture: a double click on a
// list row opens the player on its first click, and its second lands here.
export class SurfaceClicks {
  #armed = false;
  #began = false;

  constructor(private readonly d: ClickDeps) {}

  // Every press in the window, before any other handler sees it.
  press(detail: number, onSurface: boolean): void {
    if (detail <= 1) this.#began = onSurface;
  }

  click(detail: number, button = 0): void {
    const { ui, player, actions } = this.d;
    if (button !== 0) return;
    if (detail <= 1) this.#began = true;
    else if (!this.#began) return;
    if (this.d.clock() - ui.menuClosedAt < MENU_QUIET_MS && ui.menuClosedAt > 0) return;
    if (detail <= 1) {
      this.#armed = false;
      if (ui.closePanel()) return;
      if (player.error !== null || player.idle) return;
      actions.togglePause();
      this.#armed = true;
      return;
    }
    if (detail === 2) {
      if (this.#armed) {
        player.togglePause();
        this.d.clearOsd();
      }
      this.#armed = false;
      void actions.toggleFullscreen();
    }
  }
}

export interface WheelDeps {
  actions: Pick<PlayerActions, "volumeBy" | "skip" | "speedBy">;
  setting: () => { wheel: string; wheelStep: number; seekStep: number };
  mini: () => boolean;
  steps: WheelSteps;
}

export interface WheelEventLike extends WheelLike {
  target: EventTarget | null;
  preventDefault(): void;
}

const closestOf = (target: EventTarget | null, selector: string) =>
  typeof (target as Element | null)?.closest === "function" && (target as Element).closest(selector) !== null;

// The screen's one wheel listener.
export function routeWheel(e: WheelEventLike, d: WheelDeps): void {
  if (d.mini() || closestOf(e.target, "[data-wheel-own]")) {
    if (e.ctrlKey) e.preventDefault();
    return;
  }
  e.preventDefault();
  const delta = e.deltaY !== 0 ? e.deltaY : e.deltaX;
  const n = d.steps.push(delta);
  if (n === 0) return;
  const s = d.setting();
  const step = s.wheelStep > 0 ? s.wheelStep : s.seekStep;
  const whole = { deltaX: 0, deltaY: n, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey };
  const action = wheelAction(whole, s.wheel, closestOf(e.target, "[data-seek-area]"), step);
  if (!action) return;
  const amount = action.delta * Math.abs(n);
  if (action.kind === "volume") d.actions.volumeBy(amount);
  else if (action.kind === "seek") d.actions.skip(amount);
  else d.actions.speedBy(amount);
}

// A press outside every panel, panel toggle and the picture closes the open panel.
export function pressClosesPanel(target: EventTarget | null, mini: boolean): boolean {
  if (mini || typeof (target as Element | null)?.closest !== "function") return false;
  return (target as Element).closest("[data-panel], [data-panel-toggle], .surface") === null;
}

// The next-episode countdown: whole seconds left, rounded up, never below 0.
export function secondsLeft(delayMs: number, startedAt: number, now: number): number {
  return Math.max(0, Math.ceil((delayMs - (now - startedAt)) / 1000));
}
