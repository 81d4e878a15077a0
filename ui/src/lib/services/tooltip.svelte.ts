// The frame's one tooltip and the action that attaches it to an element.

export type TooltipSide = "right" | "bottom" | "top";

const SHOW_DELAY_MS = 90;
const WARM_MS = 400;

export class Tooltip {
  text = $state("");
  x = $state(0);
  y = $state(0);
  side = $state<TooltipSide>("right");
  visible = $state(false);
  #warmUntil = 0;
  #shows = 0;
  #timer: ReturnType<typeof setTimeout> | undefined;

  get shows(): number {
    return this.#shows;
  }

  show(element: Element, text: string, side: TooltipSide, now = Date.now()): void {
    clearTimeout(this.#timer);
    if (!text) {
      this.hide();
      return;
    }
    const place = () => {
      const box = element.getBoundingClientRect();
      this.side = side;
      this.x = side === "right" ? box.right + 10 : box.left + box.width / 2;
      this.y = side === "right" ? box.top + box.height / 2 : side === "top" ? box.top - 8 : box.bottom + 8;
      this.text = text;
      this.visible = true;
      this.#shows++;
    };
    if (now < this.#warmUntil) place();
    else this.#timer = setTimeout(place, SHOW_DELAY_MS);
  }

  hide(now = Date.now()): void {
    clearTimeout(this.#timer);
    if (this.visible) this.#warmUntil = now + WARM_MS;
    this.visible = false;
  }
}

export const tooltip = new Tooltip();

export interface TooltipOptions {
  text: string;
  side?: TooltipSide;
}

export function tip(node: HTMLElement, options: TooltipOptions) {
  let current = options;
  const show = () => tooltip.show(node, current.text, current.side ?? "right");
  const hide = () => tooltip.hide();
  const onFocus = () => {
    if (node.matches(":focus-visible")) show();
  };
  const onBlur = () => {
    const before = tooltip.shows;
    // Another tooltip shown in the same moment keeps the tooltip up.
    queueMicrotask(() => {
      if (tooltip.shows === before) hide();
    });
  };
  node.addEventListener("pointerenter", show);
  node.addEventListener("pointerleave", hide);
  node.addEventListener("pointerdown", hide);
  node.addEventListener("focus", onFocus);
  node.addEventListener("blur", onBlur);
  return {
    update(next: TooltipOptions) {
      current = next;
      if (!next.text) hide();
    },
    destroy() {
      hide();
      node.removeEventListener("pointerenter", show);
      node.removeEventListener("pointerleave", hide);
      node.removeEventListener("pointerdown", hide);
      node.removeEventListener("focus", onFocus);
      node.removeEventListener("blur", onBlur);
    },
  };
}
