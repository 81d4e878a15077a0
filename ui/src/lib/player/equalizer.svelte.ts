// The ten-band equalizer: gains, presets, the filter graph in the engine and the edits behind
// the panel.
import { EngineApi, inShell } from "../api/backend";
import { SETTING_RANGES } from "../api/settings";
import { settings as settingsStore, type SettingsStore } from "../stores/settings.svelte";
import { MINUS, clamp, roundStep, roundTo } from "./numbers";
import { player, type EngineCaps, type PlayerEngine } from "./player.svelte";
import { clockNow } from "./now";

export const BANDS = [31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000] as const;
export const BAND_LABELS = ["31", "62", "125", "250", "500", "1k", "2k", "4k", "8k", "16k"] as const;

export interface EqPreset {
  id: string;
  label: string;
  gains: readonly number[];
}

export const EQ_PRESETS: readonly EqPreset[] = [
  { id: "flat", label: "기본", gains: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] },
  { id: "bass", label: "저음 강화", gains: [6, 5.5, 4.5, 2.5, 0.5, 0, 0, 0, 0, 0] },
  { id: "vocal", label: "보컬", gains: [-2, -2, -1, 1, 3, 4, 4, 2.5, 0.5, -1] },
  { id: "classic", label: "클래식", gains: [4, 3, 2, 1, -1, -1, 0, 2, 3, 4] },
  { id: "movie", label: "영화", gains: [4, 3, 1, 0, -1, 1.5, 3, 3, 1.5, 0.5] },
  { id: "quiet", label: "작게 들을 때", gains: [6, 4.5, 2.5, 0.5, 0, 0, 0, 1, 3, 4] },
];

export function normalizeGain(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 0;
  return roundStep(clamp(value, SETTING_RANGES.eq.min, SETTING_RANGES.eq.max), 0.5);
}

export function normalizeGains(list: unknown): number[] {
  const source = Array.isArray(list) ? list : [];
  return BANDS.map((_, i) => normalizeGain(source[i]));
}

export const sameGains = (a: readonly number[], b: readonly number[]) =>
  a.length === b.length && a.every((g, i) => g === b[i]);

export function presetOf(gains: readonly number[]): EqPreset | null {
  const normal = normalizeGains(gains);
  return EQ_PRESETS.find((preset) => sameGains(preset.gains, normal)) ?? null;
}

export function preGain(gains: readonly number[]): number {
  const m = Math.max(0, ...gains);
  return m === 0 ? 0 : roundTo(-(m * 0.5), 1);
}

// Whole numbers without decimals, others with one; ASCII "-" for the engine.
export function numberText(value: number): string {
  return Number.isInteger(value) ? String(value) : value.toFixed(1);
}

// The on-screen form: "0", "+3", "−1.5" (U+2212).
export function gainText(gain: number): string {
  if (gain === 0) return "0";
  return (gain > 0 ? "+" : MINUS) + numberText(Math.abs(gain));
}

export function eqGraph(gains: readonly number[]): string {
  const bands = BANDS.map((f, i) => `,equalizer@b${i}=f=${f}:t=o:w=1:g=${numberText(gains[i] ?? 0)}`);
  return `volume@pre=volume=${numberText(preGain(gains))}dB${bands.join("")}`;
}

const ignore = () => {};
const REBUILD_EVERY_MS = 150;

export interface EqEngineDeps {
  engine: PlayerEngine;
  inShell: boolean;
  caps: () => EngineCaps;
  clock: () => number;
}

// The filter in the engine; applications run one after another. While one runs, only the
// newest state asked for waits: a drag's edits come faster than the engine rebuilds its
// chain, and queueing each would rebuild for states already gone and fall behind the hand.
export class EqFilter {
  inEngine: number[] | null = null;
  rebuilds = 0;
  lastRebuildAt = -Infinity;
  #wanted: { enabled: boolean; gains: number[] } | null = null;
  #running: Promise<void> | null = null;

  constructor(private readonly deps: EqEngineDeps) {}

  // Resolves once this state, or a newer one, is in the engine.
  apply(enabled: boolean, gains: readonly number[]): Promise<void> {
    if (!this.deps.inShell) return Promise.resolve();
    this.#wanted = { enabled, gains: normalizeGains(gains) };
    this.#running ??= this.#drain();
    return this.#running;
  }

  async #drain(): Promise<void> {
    try {
      while (this.#wanted) {
        await this.#spaceRebuild(this.#wanted);
        const { enabled, gains } = this.#wanted;
        this.#wanted = null;
        await this.#run(enabled, gains).catch(ignore);
      }
    } finally {
      this.#running = null;
    }
  }

  // A rebuild starts no sooner than 150 ms after the last one started, however quickly that
  // one was answered; edits made meanwhile replace the state waiting.
  async #spaceRebuild(next: { enabled: boolean; gains: number[] }): Promise<void> {
    const rebuilds = next.enabled && next.gains.some((g) => g !== 0);
    const wait = rebuilds ? this.waitMs(0) : 0;
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
  }

  // How long an edit waits before it is applied: a rebuild at most every 150 ms when the
  // engine cannot change single bands (a graph removed meanwhile counts for nothing).
  waitMs(base: number): number {
    if (this.deps.caps().afCommandTarget) return base;
    return Math.max(base, this.lastRebuildAt + REBUILD_EVERY_MS - this.deps.clock());
  }

  async #run(enabled: boolean, gains: number[]): Promise<void> {
    const engine = this.deps.engine;
    if (!enabled || gains.every((g) => g === 0)) {
      if (this.inEngine !== null) {
        await engine.command("af", "remove", "@eq").catch(ignore);
        this.inEngine = null;
      }
      return;
    }
    const old = this.inEngine;
    if (old && sameGains(old, gains)) return;
    if (old && this.deps.caps().afCommandTarget && (await this.#commands(old, gains))) {
      this.inEngine = gains;
      return;
    }
    this.rebuilds++;
    this.lastRebuildAt = this.deps.clock();
    // Calls reach the engine in the order sent, so the add need not wait for this answer.
    void engine.command("af", "remove", "@eq").catch(ignore);
    try {
      await engine.command("af", "add", `@eq:lavfi=[${eqGraph(gains)}]`);
      this.inEngine = gains;
    } catch {
      this.inEngine = null;
      console.warn("equalizer filter rejected");
    }
  }

  async #commands(old: number[], gains: number[]): Promise<boolean> {
    const send = (command: string, arg: string, target: string) =>
      this.deps.engine.command("af-command", "eq", command, arg, target);
    try {
      if (preGain(old) !== preGain(gains)) await send("volume", `${numberText(preGain(gains))}dB`, "volume@pre");
      for (let i = 0; i < BANDS.length; i++) {
        if (old[i] !== gains[i]) await send("g", numberText(gains[i] ?? 0), `equalizer@b${i}`);
      }
      return true;
    } catch {
      return false;
    }
  }
}

const APPLY_AFTER_MS = 30;
const SAVE_AFTER_MS = 400;

export class Equalizer {
  readonly settings: SettingsStore;
  readonly filter: EqFilter;
  #edited = $state.raw<number[] | null>(null);
  get gains(): number[] {
    return this.#edited ?? normalizeGains(this.settings.value.eq);
  }
  get enabled(): boolean {
    return this.settings.value.eqEnabled ?? false;
  }
  get preset(): EqPreset | null {
    return presetOf(this.gains);
  }
  #saveTimer: ReturnType<typeof setTimeout> | undefined;
  #applyTimer: ReturnType<typeof setTimeout> | undefined;
  #patch: { eq?: number[] } = {};

  constructor(settings: SettingsStore, filter: EqFilter) {
    this.settings = settings;
    this.filter = filter;
  }

  // With the enabled flag and gains current when it runs.
  apply(): Promise<void> {
    return this.filter.apply(this.enabled, this.gains);
  }

  #edit(gains: number[], byUser: boolean): void {
    this.#edited = gains;
    if (byUser && !this.enabled && gains.some((g) => g !== 0)) void this.settings.update({ eqEnabled: true });
    if (this.#applyTimer === undefined) {
      this.#applyTimer = setTimeout(() => {
        this.#applyTimer = undefined;
        void this.apply();
      }, this.filter.waitMs(APPLY_AFTER_MS));
    }
    this.#patch.eq = gains;
    clearTimeout(this.#saveTimer);
    this.#saveTimer = setTimeout(() => this.#save(), SAVE_AFTER_MS);
  }

  #save(): void {
    this.#saveTimer = undefined;
    const patch = this.#patch;
    this.#patch = {};
    if (patch.eq) void this.settings.update({ eq: patch.eq });
  }

  setBand(index: number, db: number): void {
    if (index < 0 || index >= BANDS.length) return;
    const gains = [...this.gains];
    gains[index] = normalizeGain(db);
    this.#edit(gains, true);
  }

  setPreset(id: string): void {
    const preset = EQ_PRESETS.find((p) => p.id === id);
    if (preset) this.#edit([...preset.gains], true);
  }

  reset(): void {
    this.#edit(BANDS.map(() => 0), false);
  }

  setEnabled(on: boolean): void {
    void this.settings.update({ eqEnabled: on });
    void this.apply();
  }

  flush(): void {
    clearTimeout(this.#saveTimer);
    this.#save();
    if (this.#saveTimer === undefined && this.#edited && sameGains(this.#edited, normalizeGains(this.settings.value.eq)))
      this.#edited = null;
  }
}


export const eqFilter = new EqFilter({ engine: EngineApi, inShell, caps: () => player.engineCaps, clock: clockNow });
export const equalizer = new Equalizer(settingsStore, eqFilter);
