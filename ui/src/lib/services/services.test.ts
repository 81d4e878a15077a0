import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Dialogs } from "./dialogs.svelte";
import { FrameTicker } from "./frameTicker";
import { isBrowserKey, suppressedIn } from "./guard";
import { Osd } from "./osd.svelte";
import { Toasts } from "./toasts.svelte";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("toasts", () => {
  it("keeps the three newest and dismisses each after its time", () => {
    const toasts = new Toasts();
    for (const text of ["a", "b", "c", "d"]) toasts.show(text);
    expect(toasts.items.map((t) => t.text)).toEqual(["b", "c", "d"]);
    vi.advanceTimersByTime(3199);
    expect(toasts.items).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(toasts.items).toEqual([]);
  });

  it("replaces a toast with the same key in place and restarts its timer", () => {
    const toasts = new Toasts();
    const first = toasts.show("준비 중… 10%", undefined, 3200, "ytdlp");
    toasts.show("other");
    vi.advanceTimersByTime(3000);
    const again = toasts.show("준비 중… 60%", undefined, 3200, "ytdlp");
    expect(again).toBe(first);
    expect(toasts.items.map((t) => t.text)).toEqual(["준비 중… 60%", "other"]);
    vi.advanceTimersByTime(300);
    expect(toasts.items.map((t) => t.text)).toEqual(["준비 중… 60%"]);
    vi.advanceTimersByTime(2900);
    expect(toasts.items).toEqual([]);
  });

  it("a dropped toast's timer does not remove a later one", () => {
    const toasts = new Toasts();
    toasts.show("a", undefined, 1000);
    for (const text of ["b", "c", "d"]) toasts.show(text, undefined, 5000);
    vi.advanceTimersByTime(1000);
    expect(toasts.items.map((t) => t.text)).toEqual(["b", "c", "d"]);
  });
});

describe("osd", () => {
  it("raises seq only for a new message or another kind, and clears after its time", () => {
    const osd = new Osd();
    osd.show("volume", "50%");
    const seq = osd.seq;
    osd.show("volume", "60%");
    expect(osd.seq).toBe(seq);
    osd.show("seek", "+10s");
    expect(osd.seq).toBe(seq + 1);
    vi.advanceTimersByTime(900);
    expect(osd.text).toBe("");
    expect(osd.kind).toBeNull();
    osd.show("seek", "+10s");
    expect(osd.seq).toBe(seq + 2);
  });
});

describe("dialogs", () => {
  it("answers an open request with none when another is asked", async () => {
    const dialogs = new Dialogs();
    const first = dialogs.ask({ title: "이름", fields: [{ value: "a" }], ok: "저장" });
    const second = dialogs.confirm("정말 지울까요?", "", "삭제", true);
    await expect(first).resolves.toBeNull();
    expect(dialogs.current?.title).toBe("정말 지울까요?");
    dialogs.done([]);
    await expect(second).resolves.toBe(true);
    expect(dialogs.current).toBeNull();
  });
});

describe("frame ticker", () => {
  function clock() {
    let next = 1;
    const frames = new Map<number, (t: number) => void>();
    return {
      frames,
      request: (cb: (t: number) => void) => {
        frames.set(next, cb);
        return next++;
      },
      cancel: (h: number) => void frames.delete(h),
      run(time: number) {
        const due = [...frames.values()];
        frames.clear();
        for (const cb of due) cb(time);
      },
    };
  }

  it("requests frames only while subscribed and the gate holds", () => {
    const c = clock();
    const ticker = new FrameTicker(c);
    const seen: number[] = [];
    let open = true;
    ticker.setGate(() => open);
    const stop = ticker.subscribe((t) => seen.push(t));
    expect(c.frames.size).toBe(1);
    c.run(16);
    expect(c.frames.size).toBe(1);
    open = false;
    c.run(32);
    expect(c.frames.size).toBe(0);
    open = true;
    ticker.kick();
    expect(c.frames.size).toBe(1);
    stop();
    expect(c.frames.size).toBe(0);
    expect(seen).toEqual([16, 32]);
  });

  it("keeps calling the others when one callback fails", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const c = clock();
    const ticker = new FrameTicker(c);
    const seen: string[] = [];
    ticker.subscribe(() => {
      throw new Error("bad");
    });
    ticker.subscribe(() => seen.push("ok"));
    c.run(1);
    expect(seen).toEqual(["ok"]);
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });
});

describe("browser-key guard", () => {
  const key = (k: string, mods: Partial<Record<"ctrlKey" | "shiftKey" | "altKey" | "metaKey", boolean>> = {}) => ({
    key: k,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
  });

  it.each([
    [key("F5"), true, true],
    [key("f", { ctrlKey: true }), true, false],
    [key("F", { ctrlKey: true, shiftKey: true }), false, false],
    [key("R", { ctrlKey: true, shiftKey: true }), true, false],
    [key("r", { ctrlKey: true }), true, true],
    [key("p", { metaKey: true }), true, true],
    [key("=", { ctrlKey: true }), true, false],
    [key("0", { ctrlKey: true }), true, false],
    [key("r", { ctrlKey: true, altKey: true }), false, false],
    [key("k", { ctrlKey: true }), false, false],
    [key("a"), false, false],
  ])("%j: suppressed outside a text field %s, inside %s", (e, outside, inside) => {
    expect(suppressedIn(e, false)).toBe(outside);
    expect(suppressedIn(e, true)).toBe(inside);
    expect(isBrowserKey(e)).toBe(outside);
  });
});
