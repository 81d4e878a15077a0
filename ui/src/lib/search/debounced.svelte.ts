// A search box's requests: one 300 ms after the last change, and only the latest answer taken.
export type SearchStatus = "idle" | "loading" | "ready" | "error";

export const SEARCH_DELAY_MS = 300;

export class DebouncedSearch<T> {
  results = $state.raw<T[]>([]);
  status = $state<SearchStatus>("idle");
  #seq = 0;
  #timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly request: (text: string) => Promise<unknown>,
    private readonly canRun: () => boolean,
  ) {}

  run(text: string): void {
    const term = text.trim();
    const seq = ++this.#seq;
    clearTimeout(this.#timer);
    if (term === "") {
      this.results = [];
      this.status = "idle";
      return;
    }
    this.status = "loading";
    this.#timer = setTimeout(() => void this.#send(seq, term), SEARCH_DELAY_MS);
  }

  async #send(seq: number, term: string): Promise<void> {
    try {
      if (!this.canRun()) throw new Error("outside the shell");
      const answer = await this.request(term);
      if (seq !== this.#seq) return;
      this.results = Array.isArray(answer) ? (answer as T[]) : [];
      this.status = "ready";
    } catch {
      if (seq === this.#seq) this.status = "error";
    }
  }

  dispose(): void {
    this.#seq++;
    clearTimeout(this.#timer);
  }
}
