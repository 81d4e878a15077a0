// LRC lyrics: time tags, an offset, and the line that goes with a playback position.

export interface LyricLine {
  t: number;
  text: string;
}

export interface Lyrics {
  synced: boolean;
  lines: LyricLine[];
}

const OFFSET = /^\[offset:\s*([+-]?\d+)\s*\]/i;
const META = /^\[[A-Za-z]+:[^\]]*\]$/;
const TAG = /^\[(\d{1,3}):(\d{1,2})(?:[.:](\d{1,3}))?\]/;

export function parseLrc(text: string): Lyrics {
  let offset = 0;
  let timed = false;
  const lines: LyricLine[] = [];
  for (const raw of text.split(/\r\n|\r|\n/)) {
    const off = raw.match(OFFSET);
    if (off) {
      offset = Number(off[1]) / 1000;
      continue;
    }
    if (META.test(raw.trim())) continue;
    let rest = raw;
    const times: number[] = [];
    for (let m = rest.match(TAG); m; m = rest.match(TAG)) {
      const fraction = m[3] ? Number(m[3]) / 10 ** m[3].length : 0;
      times.push(Number(m[1]) * 60 + Number(m[2]) + fraction);
      rest = rest.slice(m[0].length);
    }
    const line = rest.trim();
    if (times.length > 0) {
      timed = true;
      for (const t of times) lines.push({ t: Math.max(0, t - offset), text: line });
    } else if (line !== "" || lines.length > 0) lines.push({ t: -1, text: line });
  }
  if (timed) {
    const kept = lines.filter((l) => l.t >= 0);
    // Stable, so equal times keep their order.
    kept.sort((a, b) => a.t - b.t);
    return { synced: true, lines: kept };
  }
  while (lines.length > 0 && lines[lines.length - 1]!.text === "") lines.pop();
  return { synced: false, lines };
}

// The last line whose time is at most the position plus a small lead; -1 before the first.
export function currentLine(lines: readonly LyricLine[], position: number): number {
  const at = position + 0.15;
  let lo = 0;
  let hi = lines.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (lines[mid]!.t <= at) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

// The cover size the panel can show: it gives way to the lists when the panel is short.
export function shownArtSize(artSize: number, panelHeight: number): number {
  if (artSize === 0) return 0;
  if (panelHeight <= 0) return artSize;
  const room = panelHeight - 200 - 216;
  if (room < 72) return 0;
  return Math.min(artSize, Math.max(96, room));
}

// A size from the art handle: dragged sizes this small hide the cover.
export function draggedArtSize(start: number, moved: number): number {
  const size = start + moved;
  return size < 96 * 0.6 ? 0 : size;
}

export function steppedArtSize(artSize: number, key: string): number | null {
  switch (key) {
    case "Home":
      return 0;
    case "End":
      return 300;
    case "ArrowUp":
    case "ArrowDown": {
      const next = (artSize === 0 ? 80 : artSize) + (key === "ArrowDown" ? 16 : -16);
      return next < 96 ? 0 : next;
    }
    default:
      return null;
  }
}
