// A live preview inside a card: the engine's video is confined to the element's rectangle by its
// margins, and the page's backgrounds are cut open over that rectangle.
import { EngineApi, inShell, type EngineArg } from "../api/backend";

export interface Margins {
  left: number;
  right: number;
  top: number;
  bottom: number;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const NO_MARGINS: Margins = { left: 0, right: 0, top: 0, bottom: 0 };
const SIDES = ["left", "right", "top", "bottom"] as const;

const ratio = (value: number) => Math.round(Math.min(1, Math.max(0, value)) * 10000) / 10000;
const round2 = (value: number) => Math.round(value * 100) / 100;
const isZero = (m: Margins) => SIDES.every((side) => m[side] === 0);
const same = (a: Margins, b: Margins) => SIDES.every((side) => a[side] === b[side]);

export function holeMargins(width: number, height: number, rect: Rect): Margins {
  if (!(width > 0 && height > 0 && rect.width > 0 && rect.height > 0)) return { ...NO_MARGINS };
  return {
    left: ratio(rect.left / width),
    right: ratio((width - rect.left - rect.width) / width),
    top: ratio(rect.top / height),
    bottom: ratio((height - rect.top - rect.height) / height),
  };
}

// An SVG of the ancestor's size covering it whole but for a rounded rectangle (even-odd fill).
export function holeMask(boxWidth: number, boxHeight: number, hole: Rect, radius: number): string {
  const w = round2(boxWidth);
  const h = round2(boxHeight);
  const x = round2(hole.left);
  const y = round2(hole.top);
  const hw = round2(hole.width);
  const hh = round2(hole.height);
  const r = round2(Math.max(0, Math.min(radius, hole.width / 2, hole.height / 2)));
  const outer = `M0 0H${w}V${h}H0Z`;
  const inner =
    `M${round2(x + r)} ${y}H${round2(x + hw - r)}A${r} ${r} 0 0 1 ${round2(x + hw)} ${round2(y + r)}` +
    `V${round2(y + hh - r)}A${r} ${r} 0 0 1 ${round2(x + hw - r)} ${round2(y + hh)}` +
    `H${round2(x + r)}A${r} ${r} 0 0 1 ${x} ${round2(y + hh - r)}` +
    `V${round2(y + r)}A${r} ${r} 0 0 1 ${round2(x + r)} ${y}Z`;
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
    `<path fill-rule="evenodd" d="${outer}${inner}"/></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

export interface HoleEngine {
  get<T = unknown>(name: string): Promise<T>;
  set(name: string, value: EngineArg): Promise<unknown>;
}

// Margin changes go to the engine one after another; subtitles are hidden while a hole is open.
export class MarginChain {
  #last: Margins = { ...NO_MARGINS };
  #chain: Promise<void> = Promise.resolve();
  #subsWereOn = false;

  constructor(
    private readonly engine: HoleEngine,
    private readonly enabled: boolean,
  ) {}

  get last(): Margins {
    return this.#last;
  }

  set(next: Margins): Promise<void> {
    if (!this.enabled || same(next, this.#last)) return this.#chain;
    const opening = isZero(this.#last);
    const closing = isZero(next);
    this.#last = { ...next };
    this.#chain = this.#chain.then(() => this.#send(next, opening, closing));
    return this.#chain;
  }

  async #send(m: Margins, opening: boolean, closing: boolean): Promise<void> {
    const ignore = () => {};
    if (opening && !closing) {
      const visible = await this.engine.get<boolean>("sub-visibility").catch(() => false);
      this.#subsWereOn = visible === true;
      if (this.#subsWereOn) await this.engine.set("sub-visibility", false).catch(ignore);
    }
    await Promise.all(SIDES.map((side) => this.engine.set(`video-margin-ratio-${side}`, m[side]).catch(ignore)));
    if (closing && this.#subsWereOn) {
      this.#subsWereOn = false;
      await this.engine.set("sub-visibility", true).catch(ignore);
    }
  }
}

export const marginChain = new MarginChain(EngineApi, inShell);

const openHoles = new Set<() => Promise<void>>();

// Closes every open hole; resolves once the engine has its margins of 0.
export async function closeAllHoles(): Promise<void> {
  await Promise.all([...openHoles].map((stop) => stop()));
  await marginChain.set(NO_MARGINS);
}

const half = (value: number) => Math.round(value * 2) / 2;

interface Measured {
  margins: Margins;
  // One per ancestor, each of that ancestor's own size with the hole where the element is.
  masks: string[];
  key: string;
}

function measure(element: HTMLElement, ancestors: HTMLElement[]): Measured {
  const box = element.getBoundingClientRect();
  const rect = { left: half(box.left), top: half(box.top), width: half(box.width), height: half(box.height) };
  const radius = parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0;
  const key = [rect.left, rect.top, rect.width, rect.height, innerWidth, innerHeight];
  const masks = ancestors.map((el) => {
    const outer = el.getBoundingClientRect();
    key.push(half(outer.left), half(outer.top), half(outer.width), half(outer.height));
    const relative = { ...rect, left: rect.left - half(outer.left), top: rect.top - half(outer.top) };
    return holeMask(outer.width, outer.height, relative, radius);
  });
  return { margins: holeMargins(innerWidth, innerHeight, rect), masks, key: key.join() };
}

const CLASS = "video-hole";

// A Svelte action: `use:videoHole={active}` keeps the engine's video inside the element.
export function videoHole(element: HTMLElement, active = true, chain: MarginChain = marginChain) {
  let frame = 0;
  let lastKey = "";
  let first = true;
  let running = false;
  const ancestors = () =>
    [element.closest<HTMLElement>(".card"), element.closest<HTMLElement>(".hub-root") ?? document.querySelector<HTMLElement>(".hub-root")].filter(
      (el): el is HTMLElement => el !== null,
    );

  // The elements that got a mask: looked up again once the element has left the document,
  // its ancestors would not be found, and their masks would stay over every other screen.
  const masked = new Set<HTMLElement>();
  const unmask = (el: HTMLElement) => {
    el.classList.remove(CLASS);
    el.style.removeProperty("--hole-mask");
    masked.delete(el);
  };
  const applyMask = (found: HTMLElement[], masks: string[]) => {
    for (const el of [...masked]) if (!found.includes(el)) unmask(el);
    found.forEach((el, i) => {
      el.classList.add(CLASS);
      el.style.setProperty("--hole-mask", `url("${masks[i]}")`);
      masked.add(el);
    });
  };
  const clearMask = () => {
    for (const el of [...masked]) unmask(el);
  };

  const tick = () => {
    frame = requestAnimationFrame(tick);
    const found = ancestors();
    const m = measure(element, found);
    if (m.key === lastKey) return;
    lastKey = m.key;
    if (first) {
      first = false;
      // The video is placed before the page opens over it.
      void chain.set(m.margins).then(() => {
        if (running) applyMask(found, m.masks);
      });
    } else {
      applyMask(found, m.masks);
      void chain.set(m.margins);
    }
  };

  const stop = (): Promise<void> => {
    openHoles.delete(stop);
    if (!running) return Promise.resolve();
    running = false;
    cancelAnimationFrame(frame);
    clearMask();
    lastKey = "";
    first = true;
    return chain.set(NO_MARGINS);
  };

  const start = () => {
    if (running) return;
    running = true;
    openHoles.add(stop);
    frame = requestAnimationFrame(tick);
  };

  if (active) start();
  return {
    update(next: boolean) {
      if (next) start();
      else void stop();
    },
    destroy() {
      void stop();
    },
  };
}
