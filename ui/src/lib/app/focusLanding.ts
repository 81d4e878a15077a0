// Where keyboard focus goes when the element holding it left the screen with the layer it was in.

function shown(el: Element): boolean {
  if (!el.isConnected || el.getClientRects().length === 0) return false;
  return getComputedStyle(el).visibility !== "hidden";
}

// Focus that still sits on a shown element stays. Otherwise it goes to `into` (the layer just
// shown), else to `back` (what opened the layer just closed) while it is shown, else to the
// current screen's sidebar entry, else to the content.
export function landFocus(into: string | null, back: HTMLElement | null): void {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body && shown(active)) return;
  const candidates = [
    into ? document.querySelector<HTMLElement>(into) : null,
    back,
    document.querySelector<HTMLElement>('nav [aria-current="page"]'),
    document.querySelector<HTMLElement>("main"),
  ];
  const target = candidates.find((el): el is HTMLElement => el !== null && shown(el));
  target?.focus({ preventScroll: true });
}
