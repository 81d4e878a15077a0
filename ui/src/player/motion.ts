// The player screen's popup and panel transitions: in by sliding up 8 px, out by fading.
import { cubicOut } from "svelte/easing";

export const popIn = (_node: Element) => ({
  duration: 200,
  easing: cubicOut,
  css: (t: number) => `opacity: ${t}; transform: translateY(${(1 - t) * 8}px)`,
});

export const popOut = (_node: Element) => ({ duration: 120, css: (t: number) => `opacity: ${t}` });
