// Per-frame callbacks that request animation frames only while someone needs them.
import { untrack } from "svelte";

export type FrameCallback = (time: number) => void;
export type Gate = () => boolean;

export interface FrameClock {
  request: (callback: (time: number) => void) => number;
  cancel: (handle: number) => void;
}

const browserClock: FrameClock = {
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
};

export class FrameTicker {
  #callbacks = new Set<FrameCallback>();
  #pending: number | null = null;
  #gate: Gate = () => true;

  constructor(private readonly clock: FrameClock = browserClock) {}

  #request(): void {
    if (this.#pending !== null || this.#callbacks.size === 0) return;
    this.#pending = this.clock.request(this.#frame);
  }

  #frame = (time: number): void => {
    this.#pending = null;
    for (const callback of [...this.#callbacks]) {
      try {
        callback(time);
      } catch (error) {
        console.error(error);
      }
    }
    if (this.#gate()) this.#request();
  };

  subscribe(callback: FrameCallback): () => void {
    this.#callbacks.add(callback);
    this.#request();
    return () => {
      this.#callbacks.delete(callback);
      if (this.#callbacks.size === 0 && this.#pending !== null) {
        this.clock.cancel(this.#pending);
        this.#pending = null;
      }
    };
  }

  setGate(gate: Gate): void {
    this.#gate = gate;
    this.kick();
  }

  kick(): void {
    this.#request();
  }

  resetGate(): void {
    this.setGate(() => true);
  }
}

export const frameTicker = new FrameTicker();

// Writes once now, then on each frame the ticker's gate lets through. The first write is
// untracked: an effect that re-ran on every position change subscribed again each time, which
// asked for a frame past the gate and redrew controls faded out over a playing video.
export function writeOnFrames(write: () => void, ticker: FrameTicker = frameTicker): () => void {
  untrack(write);
  return ticker.subscribe(write);
}
