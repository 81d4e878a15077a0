import { describe, expect, it } from "vitest";
import { flush } from "../lib/player/testing";
import { textHash } from "../lib/format";
import { createThumbnailCache, sceneBackground, sceneOf, thumbnailKey } from "./thumbnails";

function setup(canRun = true, capacity?: number) {
  const asked: string[] = [];
  const answers: Array<(v: unknown) => void> = [];
  let sent = 0;
  const cache = createThumbnailCache(
    {
      canRun: () => canRun,
      request: (path, time) => {
        sent++;
        asked.push(`${path} ${time}`);
        return new Promise((r) => answers.push(r));
      },
      sent: () => sent,
    },
    capacity,
  );
  return { cache, asked, answers, sendOther: () => sent++ };
}

describe("thumbnail cache", () => {
  it("shares a request within one 10-second step", async () => {
    const { cache, asked, answers } = setup();
    const a = cache.thumbnailFor("/v/a.mkv", 12);
    const b = cache.thumbnailFor("/v/a.mkv", 18);
    const c = cache.thumbnailFor("/v/a.mkv", 21);
    expect(a).toBe(b);
    expect(c).not.toBe(a);
    await flush();
    answers[0]!("data:image/jpeg;base64,AAA");
    expect(await a).toBe("data:image/jpeg;base64,AAA");
    await flush();
    answers[1]!("data:image/jpeg;base64,BBB");
    expect(await c).toBe("data:image/jpeg;base64,BBB");
    expect(asked).toEqual(["/v/a.mkv 12", "/v/a.mkv 21"]);
    expect(thumbnailKey("/v/a.mkv", 0.5)).toBe("/v/a.mkv@0");
  });

  it("keeps one request in flight; the others wait in order", async () => {
    const { cache, asked, answers } = setup();
    const all = ["/a", "/b", "/c"].map((p) => cache.thumbnailFor(p, 0));
    await flush();
    expect(asked).toEqual(["/a 1"]);
    answers[0]!("data:a");
    await flush();
    expect(asked).toEqual(["/a 1", "/b 1"]);
    answers[1]!(null);
    await flush();
    answers[2]!("data:c");
    expect(await Promise.all(all)).toEqual(["data:a", null, "data:c"]);
  });

  it("caches a null answer, but not one that another request superseded", async () => {
    const { cache, answers, sendOther } = setup();
    const first = cache.thumbnailFor("/a", 30);
    await flush();
    answers[0]!(null);
    expect(await first).toBeNull();
    expect(cache.has("/a", 30)).toBe(true);
    const second = cache.thumbnailFor("/b", 30);
    await flush();
    sendOther(); // the seek bar asks meanwhile
    answers[1]!(null);
    expect(await second).toBeNull();
    expect(cache.has("/b", 30)).toBe(false);
    cache.thumbnailFor("/c", 0);
    await flush();
    answers[2]!(Promise.reject("thumbnail failed"));
    await flush();
    expect(cache.has("/c", 0)).toBe(true);
  });

  it("drops the least recently used key when the 241st arrives", async () => {
    const { cache } = setup();
    for (let i = 0; i < 240; i++) cache.thumbnailFor(`/v/${i}.mkv`, 0);
    cache.thumbnailFor("/v/0.mkv", 0);
    cache.thumbnailFor("/v/new.mkv", 0);
    expect(cache.size()).toBe(240);
    expect(cache.has("/v/0.mkv", 0)).toBe(true);
    expect(cache.has("/v/1.mkv", 0)).toBe(false);
  });

  it("asks nothing outside the shell or for a network address", async () => {
    const outside = setup(false);
    expect(await outside.cache.thumbnailFor("/v/a.mkv", 5)).toBeNull();
    const inside = setup();
    expect(await inside.cache.thumbnailFor("https://cdn.example/a.m3u8", 5)).toBeNull();
    inside.cache.thumbnailFor("file:///v/a.mkv", 5);
    await flush();
    expect([...outside.asked, ...inside.asked]).toEqual(["file:///v/a.mkv 5"]);
  });
});

describe("placeholder scene", () => {
  it("moves a seed with its hash's top bit set left, up and darker", () => {
    const seed = [...Array(64).keys()].map((i) => `seed ${i}`).find((s) => textHash(s) >= 0x80000000)!;
    const h = textHash(seed);
    const scene = sceneOf(seed);
    const signed = h | 0;
    expect(signed).toBeLessThan(0);
    expect(scene.angle).toBe(150 + (h % 40));
    expect(scene.light).toBe(14 + ((signed >> 18) % 6));
    expect(scene.light).toBeLessThanOrEqual(14);
    expect(scene.glowX).toBeLessThanOrEqual(55);
    expect(scene.glowY).toBeLessThanOrEqual(25);
    const plain = [...Array(64).keys()].map((i) => `seed ${i}`).find((s) => textHash(s) < 0x80000000)!;
    expect(sceneOf(plain).light).toBeGreaterThanOrEqual(14);
    expect(sceneBackground({ angle: 170, light: 16, glowX: 0, glowY: 0 })).toBe(
      "linear-gradient(170deg, hsl(225 9% 22%) 0%, hsl(225 10% 16%) 55%, hsl(225 12% 7%) 100%)",
    );
  });
});
