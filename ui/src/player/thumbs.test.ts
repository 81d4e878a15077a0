import { describe, expect, it } from "vitest";
import { bucket, CACHE_SIZE, ThumbnailRequester, type Timers } from "./thumbs";

// A clock the test moves by hand; timers fire in due order.
class FakeTimers implements Timers {
  at = 0;
  #next = 1;
  #due = new Map<number, { when: number; run: () => void }>();
  now = () => this.at;
  set = (run: () => void, ms: number) => {
    const id = this.#next++;
    this.#due.set(id, { when: this.at + ms, run });
    return id;
  };
  clear = (id: unknown) => void this.#due.delete(id as number);
  async advance(ms: number) {
    const end = this.at + ms;
    for (;;) {
      const next = [...this.#due.entries()].sort((a, b) => a[1].when - b[1].when)[0];
      if (!next || next[1].when > end) break;
      this.#due.delete(next[0]);
      this.at = next[1].when;
      next[1].run();
      await flush();
    }
    this.at = end;
    await flush();
  }
}
const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

function setup(answer: (time: number, exact: boolean) => Promise<string> = (time, exact) => Promise.resolve(`pic:${time}:${exact}`)) {
  const timers = new FakeTimers();
  const fetches: Array<{ time: number; exact: boolean; at: number }> = [];
  const delivered: Array<{ picture: string | null; time: number; exact: boolean }> = [];
  const requester = new ThumbnailRequester(
    (_path, time, exact) => {
      fetches.push({ time, exact, at: timers.at });
      return answer(time, exact);
    },
    (picture, time, exact) => delivered.push({ picture, time, exact }),
    true,
    timers,
  );
  return { timers, fetches, delivered, requester };
}

describe("ThumbnailRequester", () => {
  it.each([
    [10_801, 5],
    [10_800, 2],
    [7200, 2],
    [3601, 2],
    [3600, 1],
    [60, 1],
  ])("buckets a %i s file by %i s", (duration, want) => expect(bucket(duration)).toBe(want));

  it("asks 12 after 80 ms, then the exact 12.3 no sooner than 150 ms after the request", async () => {
    const { timers, fetches, delivered, requester } = setup();
    requester.request("/v.mkv", 12.34, 600);
    await timers.advance(79);
    expect(fetches).toEqual([]);
    await timers.advance(1);
    expect(fetches).toEqual([{ time: 12, exact: false, at: 80 }]);
    await timers.advance(69);
    expect(fetches).toHaveLength(1);
    await timers.advance(1);
    expect(fetches[1]).toEqual({ time: 12.3, exact: true, at: 150 });
    expect(delivered).toEqual([
      { picture: "pic:12:false", time: 12, exact: false },
      { picture: "pic:12.3:true", time: 12.3, exact: true },
    ]);
  });

  it("fetches nothing while the pointer sweeps, and serves covered ground from the cache", async () => {
    const { timers, fetches, delivered, requester } = setup();
    for (let i = 0; i < 20; i++) {
      requester.request("/v.mkv", i, 600);
      await timers.advance(30);
    }
    expect(fetches).toEqual([]);
    await timers.advance(80);
    expect(fetches.map((f) => f.time)).toEqual([19]);
    await timers.advance(200);
    requester.request("/v.mkv", 19.2, 600);
    expect(delivered.at(-1)).toEqual({ picture: "pic:19:false", time: 19, exact: false });
  });

  it("buckets by the media's length: 3,600 s and 10,800 s", async () => {
    const { timers, fetches, requester } = setup();
    requester.request("/a", 3601.2, 3700);
    await timers.advance(80);
    requester.request("/b", 10_803, 10_900);
    await timers.advance(80);
    expect(fetches.map((f) => f.time)).toEqual([3602, 10_805]);
  });

  it("keeps a no-picture result only when its request was still the newest", async () => {
    let release: (value: string) => void = () => {};
    const { timers, fetches, requester } = setup((time) =>
      time === 5 ? new Promise<string>((_, reject) => (release = () => reject("superseded"))) : Promise.reject("no frame"),
    );
    requester.request("/v", 5, 60);
    await timers.advance(80);
    requester.request("/v", 30, 60);
    release("");
    await timers.advance(80);
    expect(requester.cacheKeys).toEqual(["/v|30"]);
    requester.request("/v", 5, 60);
    await timers.advance(80);
    expect(fetches.map((f) => f.time)).toEqual([5, 30, 5]);
    // The newest no-picture answer is cached: a resting pointer asks once per bucket.
    requester.request("/v", 30.2, 60);
    await timers.advance(300);
    expect(fetches.filter((f) => f.time === 30)).toHaveLength(1);
  });

  it("keeps the coarse picture when the exact one fails, and shows nothing after a cancel", async () => {
    const { timers, delivered, requester } = setup((time, exact) => (exact ? Promise.reject("busy") : Promise.resolve(`c${time}`)));
    requester.request("/v", 4, 60);
    await timers.advance(400);
    expect(delivered).toEqual([{ picture: "c4", time: 4, exact: false }]);
    requester.request("/v", 8, 60);
    await timers.advance(40);
    requester.cancel();
    await timers.advance(400);
    expect(delivered).toHaveLength(1);
  });

  it("drops the oldest key when the 161st is stored", async () => {
    const { timers, requester } = setup((time, exact) => (exact ? Promise.reject("x") : Promise.resolve(`p${time}`)));
    for (let i = 0; i <= CACHE_SIZE; i++) {
      requester.request("/v", i, 600);
      await timers.advance(80);
    }
    const keys = requester.cacheKeys;
    expect(keys).toHaveLength(CACHE_SIZE);
    expect(keys[0]).toBe("/v|1");
    expect(keys.at(-1)).toBe(`/v|${CACHE_SIZE}`);
  });

  it("asks nothing outside the shell or without an address", async () => {
    const timers = new FakeTimers();
    let asked = 0;
    const off = new ThumbnailRequester(() => (asked++, Promise.resolve("p")), () => {}, false, timers);
    off.request("/v", 3, 60);
    const on = new ThumbnailRequester(() => (asked++, Promise.resolve("p")), () => {}, true, timers);
    on.request(null, 3, 60);
    await timers.advance(500);
    expect(asked).toBe(0);
  });
});
