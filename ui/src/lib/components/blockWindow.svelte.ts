// A long list of rows whose heights differ (lines that wrap): the rows go in blocks, and only the
// blocks near the scroller's view hold their rows; the others are empty boxes as tall as they
// were when last drawn (or as estimated before), so the scroll bar stays true.
// Blocks beyond the view that still hold their rows: one view above and below.
const NEAR_MARGIN = "100% 0px";

export class BlockWindow {
  near = $state.raw<ReadonlySet<number>>(new Set([0]));
  #heights = new Map<number, number>();
  #observer: IntersectionObserver | null = null;
  #scroller: HTMLElement | null = null;
  #sizes = new WeakMap<Element, number>();
  // A block above the view that fills (or empties) to another height than its box had moves
  // the rows in view; the scroll moves by as much, so they stay where they were.
  #resize = typeof ResizeObserver === "function" ? new ResizeObserver((entries) => this.#anchor(entries)) : null;

  constructor(
    readonly size: number,
    private readonly rowEstimate: number,
  ) {}

  blocks<T>(items: readonly T[]): T[][] {
    const out: T[][] = [];
    for (let at = 0; at < items.length; at += this.size) out.push(items.slice(at, at + this.size));
    return out;
  }

  // The empty box's height of a block that holds no rows.
  height(block: number, rows: number): number {
    return this.#heights.get(block) ?? rows * this.rowEstimate;
  }

  // Another list in the same place: nothing measured holds any more.
  reset(): void {
    this.#heights.clear();
    this.near = new Set([0]);
  }

  // Fills the block that holds row `at`, for a list that scrolls to it.
  show(at: number): void {
    const block = Math.floor(at / this.size);
    if (!this.near.has(block)) this.near = new Set([...this.near, block]);
  }

  #anchor(entries: ResizeObserverEntry[]): void {
    const scroller = this.#scroller;
    for (const entry of entries) {
      const node = entry.target as HTMLElement;
      const before = this.#sizes.get(node);
      const now = node.offsetHeight;
      this.#sizes.set(node, now);
      if (!scroller || before === undefined || now === before) continue;
      if (node.getBoundingClientRect().top < scroller.getBoundingClientRect().top) scroller.scrollTop += now - before;
    }
  }

  attach = (scroller: HTMLElement): (() => void) => {
    this.#scroller = scroller;
    const observer = new IntersectionObserver(
      (entries) => {
        const next = new Set(this.near);
        for (const entry of entries) {
          const block = Number((entry.target as HTMLElement).dataset.block);
          if (entry.isIntersecting) next.add(block);
          else if (next.delete(block)) this.#heights.set(block, entry.boundingClientRect.height);
        }
        if (next.size !== this.near.size || [...next].some((b) => !this.near.has(b))) this.near = next;
      },
      { root: scroller, rootMargin: NEAR_MARGIN },
    );
    this.#observer = observer;
    for (const node of scroller.querySelectorAll("[data-block]")) observer.observe(node);
    return () => {
      observer.disconnect();
      this.#observer = null;
      this.#scroller = null;
    };
  };

  // The action on each block's box.
  block = (node: HTMLElement): { destroy(): void } => {
    this.#observer?.observe(node);
    this.#resize?.observe(node);
    return {
      destroy: () => {
        this.#observer?.unobserve(node);
        this.#resize?.unobserve(node);
      },
    };
  };
}
