// Per-frame callbacks that request animation frames only while someone needs them.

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
