// Spaces, rounds and keeps the seek bar's preview requests: a coarse picture after the pointer
// rests 80 ms, the exact frame no sooner than 150 ms after the request, 160 results kept.

export type Fetch = (path: string, time: number, exact: boolean) => Promise<string>;
export type Deliver = (picture: string | null, time: number, exact: boolean) => void;

export interface Timers {
  now(): number;
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const browserTimers: Timers = {
  now: () => performance.now(),
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

const COARSE_MS = 80;
const EXACT_MS = 150;
export const CACHE_SIZE = 160;

export function bucket(duration: number): number {
  if (duration > 10_800) return 5;
  if (duration > 3600) return 2;
  return 1;
}

export class ThumbnailRequester {
  #cache = new Map<string, string | null>();
  #coarse: unknown = null;
  #exact: unknown = null;
  #counter = 0;
  #requestAt = 0;

  constructor(
    private readonly fetch: Fetch,
    private readonly deliver: Deliver,
    private readonly enabled: boolean,
    private readonly timers: Timers = browserTimers,
  ) {}

  get cacheKeys(): string[] {
    return [...this.#cache.keys()];
  }

  #stopTimers(): void {
    if (this.#coarse !== null) this.timers.clear(this.#coarse);
    if (this.#exact !== null) this.timers.clear(this.#exact);
    this.#coarse = this.#exact = null;
  }

  #store(key: string, value: string | null): void {
    this.#cache.set(key, value);
    if (this.#cache.size > CACHE_SIZE) this.#cache.delete(this.#cache.keys().next().value!);
  }

  async #get(path: string, time: number, exact: boolean): Promise<string | null> {
    try {
      const picture = await this.fetch(path, time, exact);
      return typeof picture === "string" && picture !== "" ? picture : null;
    } catch {
      return null;
    }
  }

  request(path: string | null, time: number, duration: number): void {
    this.#stopTimers();
    if (!path || !this.enabled) return;
    this.#requestAt = this.timers.now();
    const b = bucket(duration);
    const coarse = Math.max(0, Math.round(time / b) * b);
    const exact = Math.max(0, Math.round(time * 10) / 10);
    const id = ++this.#counter;
    const newest = () => id === this.#counter;
    const coarseKey = `${path}|${coarse}`;
    const exactKey = `${path}|x${exact}`;

    const refine = () => {
      const wait = Math.max(0, this.#requestAt + EXACT_MS - this.timers.now());
      this.#exact = this.timers.set(async () => {
        this.#exact = null;
        if (!newest()) return;
        let picture = this.#cache.get(exactKey) ?? null;
        if (!this.#cache.has(exactKey)) {
          picture = await this.#get(path, exact, true);
          if (picture !== null) this.#store(exactKey, picture);
        }
        if (picture !== null && newest()) this.deliver(picture, exact, true);
      }, wait);
    };

    if (this.#cache.has(coarseKey)) {
      const picture = this.#cache.get(coarseKey) ?? null;
      this.deliver(picture, coarse, false);
      if (picture !== null) refine();
      return;
    }
    this.#coarse = this.timers.set(async () => {
      this.#coarse = null;
      const picture = await this.#get(path, coarse, false);
      if (picture !== null || newest()) this.#store(coarseKey, picture);
      if (!newest()) return;
      this.deliver(picture, coarse, false);
      if (picture !== null) refine();
    }, COARSE_MS);
  }

  cancel(): void {
    this.#stopTimers();
    this.#counter++;
  }
}
