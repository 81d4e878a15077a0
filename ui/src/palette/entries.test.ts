import { describe, expect, it } from "vitest";
import { defaultSettings } from "../lib/api/settings";
import type { HistoryEntry, LiveChannel, Station } from "../lib/api/types";
import { buildEntries, groupEntries, type PaletteActions, type PaletteSource } from "./entries";

const station = (i: number): Station => ({
  id: `s${i}`, name: `Station ${i}`, streamUrl: `http://127.0.0.1/s${i}`, source: "radio-browser",
  frequency: i % 2 ? `${88 + i}.1` : "", genre: i % 3 ? "Jazz" : "", country: "KR", favicon: "", homepage: "",
  codec: "", bitrate: 0, now: "",
});
const channel = (i: number): LiveChannel => ({
  id: `c${i}`, number: i, name: `채널 ${i}`, category: "뉴스", streamUrl: `http://127.0.0.1/c${i}`, logo: "", now: "", status: "ok",
});
const entry = (i: number, kind = "video"): HistoryEntry => ({
  id: `h${i}`, url: `/media/clip ${i}.mkv`, title: `Clip ${i}`, kind, position: 30, duration: i % 2 ? 3600 : 0,
  updatedAt: i,
});

const noop = () => {};
const act = new Proxy({}, { get: () => noop }) as PaletteActions;

function source(patch: Partial<PaletteSource> = {}, playing = true): PaletteSource {
  return {
    player: { url: playing ? "/media/a.mkv" : null, idle: !playing, paused: false, kind: "video", hasVideo: true, subTracks: [], sid: false },
    playerOpen: false,
    settings: defaultSettings(),
    sleep: { active: false, label: "" },
    stations: Array.from({ length: 8 }, (_, i) => station(i)),
    channels: Array.from({ length: 8 }, (_, i) => channel(i + 1)),
    history: [entry(1), entry(2, "radio"), entry(3), entry(4, "audio"), entry(5), entry(6), entry(7), entry(8, "live"), entry(9)],
    act,
    ...patch,
  };
}

const shape = (groups: ReturnType<typeof groupEntries>) => groups.map((g) => [g.group, g.items.map((r) => r.id)]);

describe("groupEntries", () => {
  it("shows the fixed groups and limits without a query while something plays", () => {
    const rows = buildEntries("", source());
    expect(shape(groupEntries(rows, "", "all"))).toEqual([
      ["command", ["pause", "speed-15", "speed-125", "speed-2", "speed-1"]],
      ["recent", ["h-h1", "h-h3", "h-h4", "h-h5"]],
      ["radio", ["st-s0", "st-s1", "st-s2"]],
    ]);
  });

  it("shows the window commands when nothing plays", () => {
    const rows = buildEntries("", source({}, false));
    expect(shape(groupEntries(rows, "", "all"))[0]).toEqual(["command", ["full", "open"]]);
  });

  it("puts ㅇㅅ's screen row first and the play row ahead of everything", () => {
    const groups = groupEntries(buildEntries("ㅇㅅ", source()), "ㅇㅅ", "all");
    expect(groups[0]?.items[0]).toMatchObject({ id: "nav-videos", title: "영상", match: { score: 870, start: 0, end: 2 } });
    const url = "http://127.0.0.1/live.m3u8";
    const withUrl = groupEntries(buildEntries(url, source()), url, "all");
    expect(withUrl[0]?.group).toBe("play");
    expect(withUrl[0]?.items.map((r) => r.id)).toEqual(["play-url"]);
  });

  it("takes a pasted absolute path for an address, and two blanks never", () => {
    expect(buildEntries("/home/me/film.mkv", source())[0]?.id).toBe("play-url");
    expect(buildEntries("/home/me/a  b.mkv", source())[0]?.id).not.toBe("play-url");
  });

  it("keeps the media groups with doubled limits in the media scope", () => {
    const s = source({
      stations: Array.from({ length: 14 }, (_, i) => station(i)),
      history: Array.from({ length: 14 }, (_, i) => entry(i * 2 + 1)),
    });
    const groups = groupEntries(buildEntries("", s), "", "media");
    expect(groups.map((g) => [g.group, g.items.length])).toEqual([["recent", 8], ["radio", 6]]);
    const typed = groupEntries(buildEntries("i", s), "i", "media");
    expect(Object.fromEntries(typed.map((g) => [g.group, g.items.length]))).toEqual({ recent: 10, radio: 10 });
  });

  it("orders groups by their best row with a query", () => {
    const groups = groupEntries(buildEntries("채널", source()), "채널", "all");
    expect(groups.map((g) => g.group)).toEqual(["live", "nav"]);
    expect(groups[0]?.items).toHaveLength(5);
  });

  it("lists the sleep row with the time left while the timer runs", () => {
    const rows = buildEntries("", source({ sleep: { active: true, label: "29분" } }));
    expect(rows.find((r) => r.id === "sleep-30")).toMatchObject({ title: "취침 타이머 끄기", state: "29분 남음" });
  });

  it("offers the subtitle rows by the tracks", () => {
    const subTracks = [{ id: 1, type: "sub", lang: "ko" }, { id: 2, type: "sub", title: "English" }];
    const on = buildEntries("", source({ player: { ...source().player, subTracks, sid: 2 } }));
    expect(on.filter((r) => r.id.startsWith("sub-")).map((r) => [r.id, r.subtitle])).toEqual([
      ["sub-off", undefined],
      ["sub-next", "ko"],
    ]);
  });

  it("writes the recent rows' second line from the time left, else the source or the file name", () => {
    const rows = buildEntries("", source({ history: [entry(1), { ...entry(2), source: "" }, { ...entry(4), source: "Feed" }] }));
    expect(rows.filter((r) => r.group === "recent").map((r) => r.subtitle)).toEqual(["59분 남음", "clip 2.mkv", "Feed"]);
  });
});
