import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LiveChannel } from "../api/types";
import { CHANNEL_DIGIT_MS, channelList, channelStep, ChannelKeys } from "./keys";

const ch = (number: number, status: "ok" | "down" = "ok"): LiveChannel => ({
  id: `c${number}`,
  number,
  name: `Ch ${number}`,
  category: "",
  streamUrl: `http://127.0.0.1/${number}`,
  logo: "",
  now: "",
  status,
});

describe("channelStep", () => {
  const all = [ch(9), ch(2), ch(5, "down"), ch(7)];
  const list = channelList(all);

  it("keeps working channels in number order", () => {
    expect(list.map((c) => c.number)).toEqual([2, 7, 9]);
  });

  it.each([
    ["next from the current channel", 7, 1, 9],
    ["next wraps around", 9, 1, 2],
    ["previous wraps around", 2, -1, 9],
    ["next from a channel off the list takes the first larger number", 5, 1, 7],
    ["previous from a channel off the list takes the last smaller number", 5, -1, 2],
    ["with no current channel next takes the first", null, 1, 2],
    ["with no current channel previous takes the last", null, -1, 9],
  ] as const)("%s", (_name, current, step, target) => {
    const url = current === null ? null : `http://127.0.0.1/${current}`;
    expect(channelStep(list, all, url, step)?.number).toBe(target);
  });

  it("wraps past the ends from a channel off the list", () => {
    const few = channelList([ch(3), ch(4), ch(10, "down")]);
    expect(channelStep(few, [...few, ch(10, "down")], "http://127.0.0.1/10", 1)?.number).toBe(3);
    expect(channelStep(few, [ch(1, "down"), ...few], "http://127.0.0.1/1", -1)?.number).toBe(4);
  });
});

describe("ChannelKeys digits", () => {
  let said: string[];
  let played: number[];
  let channels: LiveChannel[];
  let loads: number;
  const keys = () =>
    new ChannelKeys({
      channels: () => channels,
      load: async () => {
        loads++;
        await Promise.resolve();
        channels = [ch(7), ch(12), ch(123)];
      },
      currentUrl: () => null,
      play: (c) => played.push(c.number),
      say: (text) => said.push(text),
    });

  beforeEach(() => {
    vi.useFakeTimers();
    said = [];
    played = [];
    channels = [ch(7), ch(12), ch(123)];
    loads = 0;
  });
  afterEach(() => vi.useRealTimers());

  it("plays a single digit once the pause runs out", () => {
    const k = keys();
    k.digit(7);
    expect(said).toEqual(["07  Ch 7"]);
    vi.advanceTimersByTime(CHANNEL_DIGIT_MS - 1);
    expect(played).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(played).toEqual([7]);
  });

  it("plays three digits at once", () => {
    const k = keys();
    k.digit(1);
    k.digit(2);
    expect(said).toEqual(["채널 1", "12  Ch 12"]);
    k.digit(3);
    expect(played).toEqual([123]);
    vi.advanceTimersByTime(CHANNEL_DIGIT_MS * 2);
    expect(played).toEqual([123]);
  });

  it("restarts the pause with every digit and drops leading zeros", () => {
    const k = keys();
    k.digit(0);
    vi.advanceTimersByTime(CHANNEL_DIGIT_MS - 100);
    k.digit(7);
    expect(said.at(-1)).toBe("07  Ch 7");
    vi.advanceTimersByTime(CHANNEL_DIGIT_MS - 100);
    expect(played).toEqual([]);
    vi.advanceTimersByTime(100);
    expect(played).toEqual([7]);
  });

  it("says when no channel has the number", () => {
    const k = keys();
    k.digit(4);
    k.digit(5);
    vi.advanceTimersByTime(CHANNEL_DIGIT_MS);
    expect(played).toEqual([]);
    expect(said.at(-1)).toBe("45번 채널이 없어요");
  });

  it("starts loading an empty list with the first digit and commits with what arrived", async () => {
    channels = [];
    const k = keys();
    k.digit(7);
    expect(loads).toBe(1);
    expect(said).toEqual(["채널 7"]);
    await vi.advanceTimersByTimeAsync(CHANNEL_DIGIT_MS);
    expect(played).toEqual([7]);
  });
});
