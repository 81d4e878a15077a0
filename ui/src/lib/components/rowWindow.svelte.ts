// A long list of fixed-height rows: only the rows near its scroller's view are put in the
// document, over a body as tall as every row so the scroll bar stays true. The scroller is the
// list's own box or, for a list inside a page, the nearest box matching `outer` (the page's
// `.scroll` unless told).
const FALLBACK_HEIGHT = 800;

export class RowWindow {
  top = $state(0);
  height = $state(FALLBACK_HEIGHT);
  #root: HTMLElement | null = null;
  #scroller: HTMLElement | null = null;

  constructor(
    readonly row: number,
    private readonly overscan: number,
    private readonly own: boolean,
    private readonly outer = ".scroll",
  ) {}

  first(): number {
    return Math.max(0, Math.floor(this.top / this.row) - this.overscan);
  }

  last(count: number): number {
    return Math.min(count, Math.ceil((this.top + this.height) / this.row) + this.overscan);
  }

  get scroller(): HTMLElement | null {
    return this.#scroller;
  }

  // Where the list starts in its scroller's content.
  #base(): number {
    const root = this.#root;
    const box = this.#scroller;
    if (this.own || !root || !box) return 0;
    return root.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
  }

  measure = (): void => {
    const box = this.#scroller;
    if (!box) return;
    this.top = box.scrollTop - this.#base();
    this.height = box.clientHeight || FALLBACK_HEIGHT;
  };

  // Scrolls the least that shows row `at` whole.
  reveal(at: number): void {
    const box = this.#scroller;
    if (!box) return;
    const rowTop = this.#base() + at * this.row;
    if (rowTop < box.scrollTop) box.scrollTop = rowTop;
    else if (rowTop + this.row > box.scrollTop + box.clientHeight) box.scrollTop = rowTop + this.row - box.clientHeight;
    this.measure();
  }

  attach = (root: HTMLElement): (() => void) => {
    this.#root = root;
    const box = this.own ? root : (root.parentElement?.closest<HTMLElement>(this.outer) ?? null);
    this.#scroller = box;
    this.measure();
    box?.addEventListener("scroll", this.measure, { passive: true });
    const resize = new ResizeObserver(this.measure);
    if (box) resize.observe(box);
    return () => {
      box?.removeEventListener("scroll", this.measure);
      resize.disconnect();
      this.#root = null;
      this.#scroller = null;
    };
  };
}
