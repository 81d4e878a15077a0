// Stops playback after a chosen number of minutes; nothing is stored.
import { t } from "../i18n/i18n.svelte";
import { dialogs as dialogsStore, type Dialogs } from "../services/dialogs.svelte";
import { toasts as toastsStore, type Toasts } from "../services/toasts.svelte";
import { player as playerStore, type PlayerStore } from "./player.svelte";

export const sleepPresets = [15, 30, 45, 60, 90, 120] as const;

export function sleepLabel(remaining: number): string {
  if (remaining >= 60) return t("{n}분", { n: Math.ceil(remaining / 60) });
  return t("{n}초", { n: Math.max(0, remaining) });
}

// The custom form's entry: whole minutes from 1 to 600.
export function customMinutes(text: string): number | null {
  const s = text.trim();
  if (!/^\d+$/.test(s)) return null;
  const n = Number(s);
  return n >= 1 && n <= 600 ? n : null;
}

export interface SleepDeps {
  player: PlayerStore;
  toasts: Toasts;
  dialogs: Dialogs;
  clock: () => number;
}

export class SleepTimer {
  endsAt = $state(0);
  remaining = $state(0);
  lastCustom = $state(40);
  readonly active = $derived(this.endsAt > 0);
  readonly label = $derived(this.active ? sleepLabel(this.remaining) : "");
  #interval: ReturnType<typeof setInterval> | undefined;

  constructor(private readonly d: SleepDeps) {}

  start(minutes: number): void {
    this.cancel();
    this.endsAt = this.d.clock() + minutes * 60_000;
    this.update();
    this.#interval = setInterval(() => this.update(), 1000);
    this.d.toasts.show(t("{n}분 뒤에 재생을 멈출게요", { n: minutes }));
  }

  // Wall-clock time: a page that was suspended catches up here.
  update(): void {
    if (!this.active) return;
    this.remaining = Math.max(0, Math.round((this.endsAt - this.d.clock()) / 1000));
    if (this.remaining === 0) this.#expire();
  }

  #expire(): void {
    this.cancel();
    const p = this.d.player;
    if (p.url === null || p.idle) return;
    p.stop();
    this.d.toasts.show(t("취침 타이머로 재생을 멈췄어요"));
  }

  cancel(): void {
    clearInterval(this.#interval);
    this.#interval = undefined;
    this.endsAt = 0;
    this.remaining = 0;
  }

  async askCustom(): Promise<void> {
    const answer = await this.d.dialogs.ask({
      title: t("취침 예약"),
      message: t("몇 분 뒤에 재생을 멈출까요?"),
      fields: [{ value: String(this.lastCustom), numeric: true, suffix: t("분") }],
      ok: t("예약"),
      validate: ([value]) => (customMinutes(value ?? "") === null ? t("1부터 600까지의 숫자를 넣어 주세요") : null),
    });
    const minutes = answer ? customMinutes(answer[0] ?? "") : null;
    if (minutes === null) return;
    this.lastCustom = minutes;
    this.start(minutes);
  }
}

export const sleepTimer = new SleepTimer({
  player: playerStore,
  toasts: toastsStore,
  dialogs: dialogsStore,
  clock: () => Date.now(),
});
