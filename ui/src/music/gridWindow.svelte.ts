// Only the rows of a tile grid near the page's scroller view are put in the document; the
// grid keeps its full height so the scroll bar stays true.
const OVERSCAN_ROWS = 2;

export class GridWindow {
  first = $state(0);
  last = $state(24);
  padTop = $state(0);
  height = $state<number | null>(null);
  #node: HTMLElement | null = null;
  #scroller: HTMLElement | null = null;
  #count = 0;

  constructor(
    private readonly minWidth: number,
    private readonly columnGap: number,
    private readonly rowGap: number,
  ) {}

  setCount(count: number): void {
    this.#count = count;
    this.measure();
  }

  measure = (): void => {
    const node = this.#node;
    const scroller = this.#scroller;
    if (!node || !scroller) return;
    const width = node.clientWidth;
    const cols = Math.max(1, Math.floor((width + this.columnGap) / (this.minWidth + this.columnGap)));
    const tile = node.querySelector<HTMLElement>("[data-tile]");
    const rowHeight = (tile?.offsetHeight ?? width / cols + 48) + this.rowGap;
    const rows = Math.ceil(this.#count / cols);
    const top = scroller.scrollTop - (node.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop);
    const fromRow = Math.max(0, Math.floor(top / rowHeight) - OVERSCAN_ROWS);
    const toRow = Math.min(rows, Math.ceil((top + scroller.clientHeight) / rowHeight) + OVERSCAN_ROWS);
    this.first = fromRow * cols;
    this.last = Math.min(this.#count, toRow * cols);
    this.padTop = fromRow * rowHeight;
    this.height = rows > 0 ? rows * rowHeight - this.rowGap : 0;
  };

  attach = (node: HTMLElement) => {
    this.#node = node;
    this.#scroller = node.parentElement?.closest<HTMLElement>(".scroll") ?? null;
    const scroller = this.#scroller;
    scroller?.addEventListener("scroll", this.measure, { passive: true });
    const resize = new ResizeObserver(this.measure);
    resize.observe(node);
    if (scroller) resize.observe(scroller);
    requestAnimationFrame(this.measure);
    return () => {
      scroller?.removeEventListener("scroll", this.measure);
      resize.disconnect();
      this.#node = null;
    };
  };
}
