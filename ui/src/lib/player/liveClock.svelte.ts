// How far behind the buffered edge live media plays, taken four times a second while it runs.
import { LIVE_EDGE, LIVE_WINDOW } from "./clock";
import { player as playerStore, type PlayerStore } from "./player.svelte";

export type ClockPlayer = Pick<PlayerStore, "now" | "cacheTime" | "paused" | "idle" | "buffering" | "timePos">;
export type SeekPlayer = Pick<PlayerStore, "cacheTime" | "seekTo">;

export const LIVE_TICK_MS = 250;

export class LiveClock {
  t = $state(0);
  cacheEnd = $state(0);
  readonly behind = $derived(this.cacheEnd > 0 ? Math.max(0, this.cacheEnd - this.t) : 0);
  readonly atLive = $derived(this.behind < LIVE_EDGE);
  // The time-shift slider's place: 1 at the edge, 0 a whole window behind.
  readonly shift = $derived(1 - Math.min(this.behind, LIVE_WINDOW) / LIVE_WINDOW);

  constructor(private readonly p: ClockPlayer) {}

  take(): void {
    this.t = this.p.now();
    this.cacheEnd = this.p.cacheTime;
  }

  // Readings follow the running clock and a reported position (a seek); while paused, idle or
  // buffering they stay as last taken. A plain timer, so the clock works outside a component too.
  track(): () => void {
    let seenPos = this.p.timePos;
    this.take();
    const timer = setInterval(() => {
      const running = !this.p.paused && !this.p.idle && !this.p.buffering;
      if (running || this.p.timePos !== seenPos) this.take();
      seenPos = this.p.timePos;
    }, LIVE_TICK_MS);
    return () => clearInterval(timer);
  }
}

// One clock for the component that calls it, stopped when the component goes.
export function liveClock(p: ClockPlayer = playerStore): LiveClock {
  const clock = new LiveClock(p);
  $effect(() => clock.track());
  return clock;
}

// The engine clamps a far target to the live edge when nothing is buffered yet.
export function goLive(p: SeekPlayer = playerStore): void {
  p.seekTo(p.cacheTime > 0 ? p.cacheTime : 1_000_000_000);
}

// Where releasing the time-shift slider at `value` seeks.
export const shiftTarget = (cacheTime: number, value: number) => Math.max(0, cacheTime - (1 - value) * LIVE_WINDOW);
