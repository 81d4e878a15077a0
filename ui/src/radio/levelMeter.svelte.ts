// The playing audio's level, read from a labelled astats filter while some bars are shown.
import { EngineApi, inShell, type EngineArg } from "../lib/api/backend";
import { player as playerStore } from "../lib/player/player.svelte";
import { meterStep, readLevels } from "./radio";

export const LEVEL_LABEL = "quenlvl";
export const LEVEL_FILTERS = [
  `@${LEVEL_LABEL}:lavfi=[astats=metadata=1:reset=1:measure_perchannel=none:measure_overall=RMS_level+Peak_level]`,
  `@${LEVEL_LABEL}:lavfi=[astats=metadata=1:reset=1]`,
];
export const LEVEL_POLL_MS = 50;

export interface MeterEngine {
  command(...args: EngineArg[]): Promise<unknown>;
  get<T = unknown>(name: string): Promise<T>;
}

export interface MeterDeps {
  engine: MeterEngine;
  player: { paused: boolean; idle: boolean; buffering: boolean };
  inShell: boolean;
}

export class LevelMeter {
  value = $state(0);
  peak = $state(0);
  #holders = 0;
  #timer: ReturnType<typeof setInterval> | undefined;
  #added = false;
  #run = 0;

  constructor(private readonly d: MeterDeps) {}

  acquire(): () => void {
    this.#holders++;
    if (this.#holders === 1) void this.#start();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.#holders--;
      if (this.#holders === 0) this.#stop();
    };
  }

  async #start(): Promise<void> {
    if (!this.d.inShell) return;
    const run = ++this.#run;
    for (const filter of LEVEL_FILTERS) {
      try {
        await this.d.engine.command("af", "add", filter);
        this.#added = true;
        break;
      } catch {
        // the shorter form next
      }
    }
    // Released while the filter was being added: take it out again.
    if (run !== this.#run || this.#holders === 0) {
      if (this.#added && this.#holders === 0) this.#removeFilter();
      return;
    }
    if (this.#added) this.#timer = setInterval(() => void this.poll(), LEVEL_POLL_MS);
  }

  async poll(): Promise<void> {
    const p = this.d.player;
    if (p.paused || p.idle || p.buffering) {
      this.value *= 0.8;
      this.peak *= 0.9;
      return;
    }
    let meta: unknown;
    try {
      meta = await this.d.engine.get(`af-metadata/${LEVEL_LABEL}`);
    } catch {
      return;
    }
    const reading = readLevels(meta);
    if (!reading) return;
    const next = meterStep(this.value, this.peak, reading);
    this.value = next.value;
    this.peak = next.peak;
  }

  #removeFilter(): void {
    this.#added = false;
    this.d.engine.command("af", "remove", `@${LEVEL_LABEL}`).catch(() => {});
  }

  #stop(): void {
    this.#run++;
    clearInterval(this.#timer);
    this.#timer = undefined;
    this.value = 0;
    this.peak = 0;
    if (this.#added) this.#removeFilter();
  }
}

export const levelMeter = new LevelMeter({ engine: EngineApi, player: playerStore, inShell });
