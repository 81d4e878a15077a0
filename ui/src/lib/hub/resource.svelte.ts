// One loadable list or record: the newest load wins and the last good value survives failures.
import { inShell } from "../api/backend";
import { errorText } from "../player/address";

export type ResourceStatus = "idle" | "loading" | "ready" | "error";

export interface ResourceOptions<T, V> {
  canRun?: () => boolean;
  view?: (raw: T) => V;
  // Turns an answer into the stored value (lists: anything else counts as an empty list).
  accept?: (answer: unknown) => T;
}

export const OUTSIDE_SHELL = "the page runs outside the desktop shell";

export class Resource<T, V = T> {
  raw = $state.raw<T>() as T;
  status = $state<ResourceStatus>("idle");
  error = $state("");
  readonly loading = $derived(this.status === "idle" || this.status === "loading");
  readonly data: V = $derived.by(() => (this.options.view ? this.options.view(this.raw) : (this.raw as unknown as V)));
  #generation = 0;
  #inFlight: Promise<void> | null = null;

  constructor(
    initial: T,
    private readonly loader: () => Promise<unknown>,
    private readonly options: ResourceOptions<T, V> = {},
  ) {
    this.raw = initial;
  }

  load(force = false): Promise<void> {
    if (this.#inFlight && !force) return this.#inFlight;
    if (!force && this.status === "ready") return Promise.resolve();
    if (this.status !== "ready") this.status = "loading";
    const generation = ++this.#generation;
    const run = this.#run(generation);
    this.#inFlight = run;
    void run.finally(() => {
      if (this.#inFlight === run) this.#inFlight = null;
    });
    return run;
  }

  async #run(generation: number): Promise<void> {
    let answer: unknown;
    try {
      if (!(this.options.canRun ?? (() => inShell))()) throw new Error(OUTSIDE_SHELL);
      answer = await this.loader();
    } catch (error) {
      if (generation !== this.#generation) return;
      this.status = "error";
      this.error = errorText(error);
      return;
    }
    if (generation !== this.#generation) return;
    // Null or absent keeps the old value; an empty list is a real answer.
    if (answer !== null && answer !== undefined) this.raw = this.options.accept ? this.options.accept(answer) : (answer as T);
    this.status = "ready";
    this.error = "";
  }

  set(value: T): void {
    this.#generation++;
    this.#inFlight = null;
    this.raw = value;
    this.status = "ready";
  }
}

export const asList = <E>(answer: unknown): E[] => (Array.isArray(answer) ? (answer as E[]) : []);
