// The page's one thumbnail cache for video cards, and the placeholder scene drawn under them.
import { BackendApi, inShell, thumbnailsSentCount } from "../lib/api/backend";
import { isLocalPath, textHash } from "../lib/format";

export const CACHE_KEYS = 240;
const STEP_S = 10;

export interface ThumbnailDeps {
  canRun: () => boolean;
  request: (path: string, time: number) => Promise<unknown>;
  // How many thumbnail requests have been sent so far, by anyone.
  sent: () => number;
}

export const thumbnailKey = (path: string, time: number) => `${path}@${Math.floor(time / STEP_S)}`;

export function createThumbnailCache(d: ThumbnailDeps, capacity = CACHE_KEYS) {
  const cache = new Map<string, Promise<string | null>>();
  // One request in flight at a time: the backend's worker keeps only the newest.
  let tail: Promise<unknown> = Promise.resolve();

  // The image, and whether another request was sent while this one was in flight.
  async function ask(path: string, time: number): Promise<{ image: string | null; superseded: boolean }> {
    const mine = d.request(path, Math.max(1, time));
    const sentAt = d.sent();
    let image: string | null = null;
    try {
      const answer = await mine;
      if (typeof answer === "string" && answer.startsWith("data:")) image = answer;
    } catch {
      image = null;
    }
    return { image, superseded: d.sent() !== sentAt };
  }

  function thumbnailFor(path: string, time: number): Promise<string | null> {
    if (!d.canRun() || !path || !isLocalPath(path)) return Promise.resolve(null);
    const key = thumbnailKey(path, time);
    const hit = cache.get(key);
    if (hit) {
      cache.delete(key);
      cache.set(key, hit);
      return hit;
    }
    const run: Promise<string | null> = tail
      .then(() => ask(path, time))
      .then(({ image, superseded }) => {
        // A superseded null is not the file's answer: the next showing asks again.
        if (image === null && superseded && cache.get(key) === run) cache.delete(key);
        return image;
      });
    tail = run.catch(() => null);
    cache.set(key, run);
    if (cache.size > capacity) {
      const oldest = cache.keys().next().value;
      if (oldest !== undefined) cache.delete(oldest);
    }
    return run;
  }

  return { thumbnailFor, has: (path: string, time: number) => cache.has(thumbnailKey(path, time)), size: () => cache.size };
}

const shared = createThumbnailCache({
  canRun: () => inShell,
  request: (path, time) => BackendApi.app.thumbnail(path, time, false),
  sent: thumbnailsSentCount,
});

export const thumbnailFor = shared.thumbnailFor;

export interface Scene {
  angle: number;
  light: number;
  glowX: number;
  glowY: number;
}

// The placeholder's numbers from the seed's hash; the shifts act on the hash as a signed
// number and the remainders keep its sign, so a hash with its top bit set moves left, up, darker.
export function sceneOf(seed: string): Scene {
  const h = textHash(seed);
  const s = h | 0;
  return {
    angle: 150 + (h % 40),
    light: 14 + ((s >> 18) % 6),
    glowX: 55 + ((s >> 6) % 35),
    glowY: 25 + ((s >> 12) % 40),
  };
}

export function sceneBackground(scene: Scene): string {
  const { angle, light } = scene;
  return `linear-gradient(${angle}deg, hsl(225 9% ${light + 6}%) 0%, hsl(225 10% ${light}%) 55%, hsl(225 12% 7%) 100%)`;
}
