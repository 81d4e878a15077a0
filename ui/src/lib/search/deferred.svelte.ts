// A search box's text as its lists read it: taken once the keystroke's frame is drawn, so typing
// never waits for the filtering, and keystrokes that come before then are taken together.
const nextFrame = (run: () => void): (() => void) => {
  if (typeof requestAnimationFrame !== "function") {
    const timer = setTimeout(run, 0);
    return () => clearTimeout(timer);
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  // The timeout after the frame callback runs once that frame is painted.
  const frame = requestAnimationFrame(() => (timer = setTimeout(run, 0)));
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
};

// Call during a component's setup; `value` follows `read()` a frame behind.
export function deferredText(read: () => string): { readonly value: string } {
  let value = $state(read());
  $effect(() => {
    const next = read();
    if (next === value) return;
    return nextFrame(() => (value = next));
  });
  return {
    get value() {
      return value;
    },
  };
}
