// Reading the engine's numbers for the statistics overlay.

// The seconds kept behind the position: from the cache range that holds it.
export function backBuffer(cacheState: unknown, position: number): number | null {
  const ranges = (cacheState as { "seekable-ranges"?: unknown } | null)?.["seekable-ranges"];
  if (!Array.isArray(ranges)) return null;
  for (const range of ranges) {
    const { start, end } = (range ?? {}) as { start?: unknown; end?: unknown };
    if (typeof start === "number" && typeof end === "number" && start <= position && end >= position)
      return Math.max(0, position - start);
  }
  return null;
}

// "23.976fps", "25fps"; "—" when unknown.
export function frameRateText(fps: number): string {
  if (!(fps > 0)) return "—";
  return `${fps.toFixed(3).replace(/0+$/, "").replace(/\.$/, "")}fps`;
}
