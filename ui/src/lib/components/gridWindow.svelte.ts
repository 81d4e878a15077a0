// Only the rows of a tile grid near its scroller's view are put in the document; the grid keeps
// its full height so the scroll bar stays true. The grid's own CSS gives the columns and gaps.
// While the view moves, `settled` is false, so tiles that only pass by can skip their pictures.
const OVERSCAN_ROWS = 2;
// A scroll that pauses this long, and for this many frames, has come to rest: a wheel's steps
// come closer together, and on a busy machine one frame can outlast the pause.
const SETTLE_MS = 140;
const SETTLE_FRAMES = 3;
const FIRST_TILES = 24;

function scrollerOf(node: HTMLElement): HTMLElement | null {
  for (let at = node.parentElement; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return null;
}

export class GridWindow {
  first = $state(0);
  last = $state(FIRST_TILES);
  padTop = $state(0);
  height = $state<number | null>(null);
  settled = $state(true);
  #node: HTMLElement | null = null;
  #scroller: HTMLElement | null = null;
  #count = 0;
  // The grid's shape, read again only when its size or its tiles change, not at every scroll.
  #cols = 1;
  #rowHeight = 0;
  #rowGap = 0;
  #frame = 0;
  #rest: ReturnType<typeof setTimeout> | undefined;
  #scrolls = 0;
  #resize: ResizeObserver | null = null;

  setCount(count: number): void {
    this.#count = count;
    this.#shape();
  }

  #shape = (): void => {
    const node = this.#node;
    if (!node) return;
    const style = getComputedStyle(node);
    this.#cols = Math.max(1, style.gridTemplateColumns.split(" ").filter((track) => track !== "").length);
    this.#rowGap = parseFloat(style.rowGap) || 0;
    const tile = node.querySelector<HTMLElement>("[data-tile]");
    this.#rowHeight = (tile?.offsetHeight ?? node.clientWidth / this.#cols + 48) + this.#rowGap;
    this.measure();
  };

  measure = (): void => {
    const node = this.#node;
    const scroller = this.#scroller;
    if (!node || !scroller || !(this.#rowHeight > 0)) return;
    const cols = this.#cols;
    const rowHeight = this.#rowHeight;
    const rows = Math.ceil(this.#count / cols);
    const top = scroller.scrollTop - (node.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop);
    const fromRow = Math.max(0, Math.floor(top / rowHeight) - OVERSCAN_ROWS);
    const toRow = Math.min(rows, Math.ceil((top + scroller.clientHeight) / rowHeight) + OVERSCAN_ROWS);
    this.first = fromRow * cols;
    this.last = Math.min(this.#count, toRow * cols);
    this.padTop = fromRow * rowHeight;
    this.height = rows > 0 ? rows * rowHeight - this.#rowGap : 0;
  };

  // Scroll events come faster than frames: one measure a frame, and rest after a pause.
  #scrolled = (): void => {
    this.settled = false;
    const scroll = ++this.#scrolls;
    clearTimeout(this.#rest);
    this.#rest = setTimeout(() => this.#restAfter(scroll, SETTLE_FRAMES), SETTLE_MS);
    if (this.#frame !== 0) return;
    this.#frame = requestAnimationFrame(() => {
      this.#frame = 0;
      this.measure();
    });
  };

  // Rests once `frames` frames have passed with no further scroll.
  #restAfter(scroll: number, frames: number): void {
    if (scroll !== this.#scrolls) return;
    if (frames === 0) this.settled = true;
    else requestAnimationFrame(() => this.#restAfter(scroll, frames - 1));
  }

  #follow(scroller: HTMLElement | null): void {
    if (scroller === this.#scroller) return;
    if (this.#scroller) {
      this.#scroller.removeEventListener("scroll", this.#scrolled);
      this.#resize?.unobserve(this.#scroller);
    }
    this.#scroller = scroller;
    if (scroller) {
      scroller.addEventListener("scroll", this.#scrolled, { passive: true });
      this.#resize?.observe(scroller);
    }
  }

  attach = (node: HTMLElement) => {
    this.#node = node;
    // A narrow window may hand the scrolling to another box, so each resize looks again.
    const resize = new ResizeObserver(() => {
      this.#follow(scrollerOf(node));
      this.#shape();
    });
    this.#resize = resize;
    resize.observe(node);
    this.#follow(scrollerOf(node));
    requestAnimationFrame(this.#shape);
    return () => {
      this.#follow(null);
      resize.disconnect();
      this.#resize = null;
      cancelAnimationFrame(this.#frame);
      this.#frame = 0;
      clearTimeout(this.#rest);
      this.#scrolls++;
      this.#node = null;
    };
  };
}
