// The stores' monotonic clock in milliseconds, chosen once: a check on every call stays slow
// until the JIT warms up, and the player store reads it on every position change.
export const clockNow: () => number =
  typeof performance !== "undefined" ? () => performance.now() : () => Date.now();
