import { SvelteSet } from "svelte/reactivity";

// Must match the backend's route for outside pictures in its cover scheme. The backend fetches
// them, checks them from their header and reduces them to the size asked; the page's policy
// lets no outside picture reach the web view directly.
export const REMOTE_ROOT = "voduzer://remote/";

const OUTSIDE = /^https?:\/\//i;
// The page's own pictures: the cover scheme, pictures it made itself and its own files.
const OWN = /^(voduzer:\/\/|data:|blob:|\/(?!\/))/i;

// Addresses whose picture failed to load, so every place that shows them falls back at once.
const failed = new SvelteSet<string>();

// The address that shows `src` in a square of `size` CSS pixels: outside pictures through the
// backend (at the screen's pixel density), the page's own unchanged, anything else none.
export function pictureUrl(src: string | null | undefined, size: number): string | undefined {
  const address = src?.trim();
  if (!address) return undefined;
  let out: string | undefined;
  if (OUTSIDE.test(address)) {
    const px = Math.max(1, Math.round(size * (globalThis.devicePixelRatio || 1)));
    out = `${REMOTE_ROOT}${px}/${encodeURIComponent(address)}`;
  } else if (OWN.test(address)) {
    out = address;
  }
  return out !== undefined && failed.has(out) ? undefined : out;
}

// An <img> error handler: the address is shown as missing from then on.
export function pictureFailed(event: Event): void {
  const img = event.currentTarget as HTMLImageElement | null;
  const address = img?.getAttribute("src");
  if (address) failed.add(address);
}
