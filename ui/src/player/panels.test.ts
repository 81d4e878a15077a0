import { describe, expect, it } from "vitest";
import type { LiveChannel } from "../lib/api/types";
import { boldParts, channelRows, clampRow, colorText, cropSize, fromColorSlider, fromZoomSlider, syncAdjusted } from "./panels";

const ch = (number: number, name: string, extra: Partial<LiveChannel> = {}): LiveChannel => ({
  id: `c${number}`, number, name, category: "뉴스", streamUrl: `http://tv.test/${number}.m3u8`, logo: "", now: "", status: "ok", ...extra,
});

describe("picture panel sliders", () => {
  it.each([
    [0, 50], [1, 300], [0.5, 175], [0.51, 180], [0.509, 175], [-0.2, 50], [1.3, 300],
  ])("zoom at %f of the track is %i %%", (x, zoom) => expect(fromZoomSlider(x)).toBe(zoom));

  it.each([
    [0, -100], [1, 100], [0.5, 0], [0.75, 50], [0.4975, 0],
  ])("colour at %f of the track is %i", (x, value) => expect(Object.is(fromColorSlider(x), value)).toBe(true));

  it("writes colour values with a plus for positive ones, and a crop without its offsets", () => {
    expect([colorText(12), colorText(0), colorText(-7)]).toEqual(["+12", "0", "-7"]);
    expect(cropSize("1920x800+0+140")).toBe("1920x800");
  });
});

describe("channel panel rows", () => {
  const list = [ch(11, "스포츠 원", { category: "스포츠" }), ch(2, "뉴스 채널", { now: "아침 뉴스" }), ch(5, "영화관", { category: "영화", status: "down" })];

  it("sorts by number, finds by name, number, category and programme, and marks the playing one", () => {
    const all = channelRows(list, "", "http://tv.test/11.m3u8");
    expect(all.shown.map((c) => c.number)).toEqual([2, 5, 11]);
    expect(all.current).toBe(2);
    expect(all.total).toBe(3);
    expect(channelRows(list, "아침", null).shown.map((c) => c.number)).toEqual([2]);
    expect(channelRows(list, "11", null).shown.map((c) => c.number)).toEqual([11]);
    expect(channelRows(list, "영화", null).shown.map((c) => c.number)).toEqual([5]);
    // The count stays the whole list's; the playing channel filtered out is no row.
    const found = channelRows(list, "뉴스", "http://tv.test/11.m3u8");
    expect([found.total, found.current]).toEqual([3, -1]);
  });

  it.each([
    [0, 3, 1, 1], [2, 3, 1, 2], [0, 3, -1, 0], [-1, 3, -1, 0], [-1, 3, 1, 0], [1, 0, 1, -1],
  ])("from row %i of %i, a step of %i lands on %i (no wrapping)", (active, count, step, want) =>
    expect(clampRow(active, count, step as 1 | -1)).toBe(want));
});

describe("lines tab sync row", () => {
  it("splits a formatted hint into plain and bold runs without taking any other markup", () => {
    expect(boldParts("대사가 들릴 때 그 줄의 <b>⌖</b>를 누르면")).toEqual([
      { text: "대사가 들릴 때 그 줄의 ", bold: false },
      { text: "⌖", bold: true },
      { text: "를 누르면", bold: false },
    ]);
    expect(boldParts("<i>x</i>")).toEqual([{ text: "<i>x</i>", bold: false }]);
  });

  it.each([
    [0, 1, false], [0.04, 1, false], [-0.05, 1, true], [0.05, 1, true], [0, 1.0000005, false], [0, 1.00001, true], [0, 0.99, true],
  ])("a delay of %f s at speed %f counts as adjusted: %s", (delay, speed, want) => expect(syncAdjusted(delay, speed)).toBe(want));
});
