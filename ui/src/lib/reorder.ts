// Moving tiles or rows of a container by dragging them or with Alt and the arrow keys; the
// caller owns the data and changes it in its `move`.

export function moveBeside<T>(ids: readonly T[], id: T, target: T, after: boolean): T[] {
  const list = [...ids];
  if (id === target) return list;
  const from = list.indexOf(id);
  if (from < 0 || !list.includes(target)) return list;
  list.splice(from, 1);
  const at = list.indexOf(target) + (after ? 1 : 0);
  list.splice(at, 0, id);
  return list;
}

// Unranked items sort after all ranked ones; the sort is stable, so ties keep their order.
export function orderBy<T, K>(items: readonly T[], order: readonly K[], key: (item: T) => K): T[] {
  if (order.length === 0) return [...items];
  const rank = new Map<K, number>();
  order.forEach((k, i) => {
    if (!rank.has(k)) rank.set(k, i);
  });
  const of = (item: T) => rank.get(key(item)) ?? order.length;
  return items
    .map((item, i) => ({ item, i, r: of(item) }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.item);
}

export interface ReorderOptions {
  axis?: string;
  enabled?: () => boolean;
  move: (id: string, target: string, after: boolean) => void;
}

const ITEM = "[data-reorder-id]";
const itemWithId = (id: string) => `[data-reorder-id="${CSS.escape(id)}"]`;
const KEEP = ".heart, input";
const START_DISTANCE = 6;
// A drag this near its scroller's top or bottom edge scrolls it, up to this far a frame at the
// edge itself: about a row every three frames, slow enough to aim, quick enough for long lists.
const EDGE_PX = 40;
const EDGE_STEP_PX = 16;

// The box a drag scrolls: the nearest one, from the container up, that scrolls vertically.
function scrollerOf(node: HTMLElement): HTMLElement | null {
  for (let at: HTMLElement | null = node; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && at.scrollHeight > at.clientHeight) return at;
  }
  return null;
}

// How far a frame the scroller moves for a pointer at `y`: nothing away from its edges.
function edgeStep(box: HTMLElement, y: number): number {
  const r = box.getBoundingClientRect();
  const into = (depth: number) => Math.max(1, Math.round(EDGE_STEP_PX * Math.min(1, depth / EDGE_PX)));
  if (y < r.top + EDGE_PX) return -into(r.top + EDGE_PX - y);
  if (y > r.bottom - EDGE_PX) return into(y - (r.bottom - EDGE_PX));
  return 0;
}

interface Drag {
  pointerId: number;
  x: number;
  y: number;
  item: HTMLElement;
  id: string;
  started: boolean;
  ghost: HTMLElement | null;
  target: HTMLElement | null;
  after: boolean;
  // The pointer's last place, aimed at again when the list scrolls under it.
  px: number;
  py: number;
  scroller: HTMLElement | null;
  frame: number;
}

export function reorder(node: HTMLElement, initial: ReorderOptions) {
  let options = initial;
  let drag: Drag | null = null;
  const vertical = () => options.axis === "y";
  const allowed = () => options.enabled?.() ?? true;
  const itemOf = (el: Element | null): HTMLElement | null => {
    const item = el?.closest<HTMLElement>(ITEM) ?? null;
    return item && node.contains(item) ? item : null;
  };

  function unmark() {
    drag?.target?.classList.remove("drop-after", "drop-before");
  }

  function cleanUp() {
    if (!drag) return;
    unmark();
    drag.item.classList.remove("reorder-source");
    node.classList.remove("reordering");
    drag.ghost?.remove();
    if (drag.frame) cancelAnimationFrame(drag.frame);
    document.removeEventListener("scroll", onScroll, true);
    if (drag.started && node.hasPointerCapture?.(drag.pointerId)) node.releasePointerCapture(drag.pointerId);
    drag = null;
    watchPointer(false);
  }

  function start(d: Drag) {
    d.started = true;
    node.setPointerCapture?.(d.pointerId);
    const rect = d.item.getBoundingClientRect();
    const ghost = d.item.cloneNode(true) as HTMLElement;
    ghost.classList.add("reorder-ghost");
    Object.assign(ghost.style, {
      position: "fixed",
      left: `${rect.left}px`,
      top: `${rect.top}px`,
      width: `${rect.width}px`,
      height: `${rect.height}px`,
      margin: "0",
      pointerEvents: "none",
      zIndex: "1000",
    });
    document.body.append(ghost);
    d.ghost = ghost;
    d.item.classList.add("reorder-source");
    node.classList.add("reordering");
    d.scroller = scrollerOf(node);
    document.addEventListener("scroll", onScroll, true);
  }

  // A list that draws only its rows near the view puts new elements in as it scrolls: the
  // dragged row's own is found again by its id.
  function followSource(d: Drag) {
    if (d.item.isConnected) return;
    const again = node.querySelector<HTMLElement>(itemWithId(d.id));
    if (!again) return;
    again.classList.add("reorder-source");
    d.item = again;
  }

  function onScroll() {
    const d = drag;
    if (!d?.started || d.frame) return;
    d.frame = requestAnimationFrame(() => {
      d.frame = 0;
      if (drag !== d) return;
      aim(d, d.px, d.py);
      edgeScroll(d);
    });
  }

  // Scrolls a frame at a time while the pointer stays near an edge; each scroll's event aims
  // again and comes back here.
  function edgeScroll(d: Drag) {
    const box = d.scroller;
    if (!box || d.frame) return;
    const step = edgeStep(box, d.py);
    if (step === 0) return;
    box.scrollTop += step;
  }

  function aim(d: Drag, x: number, y: number) {
    followSource(d);
    const over = itemOf(document.elementFromPoint(x, y));
    const target = over && over.dataset.reorderId !== d.id ? over : null;
    let after = false;
    if (target) {
      const r = target.getBoundingClientRect();
      after = vertical() ? y > r.top + r.height / 2 : x > r.left + r.width / 2;
    }
    if (target === d.target && after === d.after) return;
    unmark();
    d.target = target;
    d.after = after;
    target?.classList.add(after ? "drop-after" : "drop-before");
  }

  function onDown(e: PointerEvent) {
    if (e.button !== 0 || !allowed() || drag) return;
    const el = e.target as Element | null;
    if (!el || el.closest(KEEP)) return;
    const item = itemOf(el);
    if (!item) return;
    drag = {
      pointerId: e.pointerId,
      x: e.clientX,
      y: e.clientY,
      item,
      id: item.dataset.reorderId ?? "",
      started: false,
      ghost: null,
      target: null,
      after: false,
      px: e.clientX,
      py: e.clientY,
      scroller: null,
      frame: 0,
    };
    watchPointer(true);
  }

  // Until the drag starts and captures the pointer, a quick move can leave the container
  // before its first event, so the press is followed on the window.
  function watchPointer(on: boolean) {
    const events: Array<[string, (e: PointerEvent) => void]> = [
      ["pointermove", onMove],
      ["pointerup", onUp],
      ["pointercancel", onCancel],
    ];
    for (const [type, handler] of events) {
      if (on) window.addEventListener(type, handler as EventListener);
      else window.removeEventListener(type, handler as EventListener);
    }
  }

  function onMove(e: PointerEvent) {
    const d = drag;
    if (!d || e.pointerId !== d.pointerId) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.started) {
      if (Math.hypot(dx, dy) < START_DISTANCE) return;
      start(d);
    }
    if (d.ghost) d.ghost.style.transform = `translate(${dx}px, ${dy}px)`;
    d.px = e.clientX;
    d.py = e.clientY;
    aim(d, e.clientX, e.clientY);
    edgeScroll(d);
  }

  function swallowNextClick() {
    const stop = (ev: Event) => {
      ev.stopPropagation();
      ev.preventDefault();
    };
    window.addEventListener("click", stop, true);
    setTimeout(() => window.removeEventListener("click", stop, true), 0);
  }

  function onUp(e: PointerEvent) {
    const d = drag;
    if (!d || e.pointerId !== d.pointerId) return;
    // The rows under the pointer may have changed since its last move (a scroll).
    if (d.started) aim(d, e.clientX, e.clientY);
    const done = d.started && d.target ? { target: d.target.dataset.reorderId ?? "", after: d.after } : null;
    if (d.started) swallowNextClick();
    cleanUp();
    if (done) options.move(d.id, done.target, done.after);
  }

  function onCancel(e: PointerEvent) {
    if (drag && e.pointerId === drag.pointerId) cleanUp();
  }

  function onKey(e: KeyboardEvent) {
    if (!e.altKey || !allowed()) return;
    const back = vertical() ? "ArrowUp" : "ArrowLeft";
    const forward = vertical() ? "ArrowDown" : "ArrowRight";
    if (e.key !== back && e.key !== forward) return;
    const item = itemOf(e.target as Element | null);
    if (!item) return;
    const items = [...node.querySelectorAll<HTMLElement>(ITEM)];
    const at = items.indexOf(item);
    const after = e.key === forward;
    const neighbour = items[after ? at + 1 : at - 1];
    if (!neighbour) return;
    e.preventDefault();
    const id = item.dataset.reorderId ?? "";
    options.move(id, neighbour.dataset.reorderId ?? "", after);
    requestAnimationFrame(() => {
      node.querySelector<HTMLElement>(`${itemWithId(id)} button`)?.focus();
    });
  }

  node.addEventListener("pointerdown", onDown);
  node.addEventListener("keydown", onKey);

  return {
    update(next: ReorderOptions) {
      options = next;
    },
    destroy() {
      cleanUp();
      node.removeEventListener("pointerdown", onDown);
      node.removeEventListener("keydown", onKey);
    },
  };
}
