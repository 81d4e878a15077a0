import { describe, expect, it } from "vitest";
import type { HistoryEntry, LiveChannel, ReplayItem, ReplayShow } from "../lib/api/types";
import {
  ALL_CHIP, categoryChips, chipKey, FAVOURITES_CHIP, MOVIES_CHIP,
  channelByNumber, liveCategories, logoFit, pushDigit, recentChannels, replayFilms, replayKinds, replayShows, shownChannels, sortByNumber,
  stageChannel, stepChannel,
} from "./live";

const ch = (id: string, number: number, category = "뉴스", status: "ok" | "down" = "ok"): LiveChannel => ({
  id, number, name: `채널 ${id}`, category, streamUrl: `https://tv.example/${id}`, logo: "", now: "", status,
});
const raw = [ch("a", 11), ch("b", 7, "스포츠", "down"), ch("c", 123), ch("d", 7, "스포츠"), ch("e", 2)];
const sorted = sortByNumber(raw);
const ids = (xs: readonly LiveChannel[]) => xs.map((c) => c.id);

describe("live channels", () => {
  it("sorts by number, equal numbers in the received order", () => expect(ids(sorted)).toEqual(["e", "b", "d", "a", "c"]));

  it("filters by category, favourites in their order, and the find text over name, number and category", () => {
    expect(ids(shownChannels(sorted, { category: "스포츠" }, "", []))).toEqual(["b", "d"]);
    expect(ids(shownChannels(sorted, FAVOURITES_CHIP, "", ["c", "e"]))).toEqual(["c", "e"]);
    expect(ids(shownChannels(sorted, ALL_CHIP, "123", []))).toEqual(["c"]);
  });

  it("keeps a partner's category named like a fixed chip apart from that chip", () => {
    const named = sortByNumber([ch("x", 1, "전체"), ch("y", 2, "즐겨찾기"), ch("z", 3)]);
    const chips = [ALL_CHIP, FAVOURITES_CHIP, ...categoryChips(liveCategories(named))];
    expect(new Set(chips.map(chipKey)).size).toBe(chips.length);
    expect(ids(shownChannels(named, { category: "전체" }, "", []))).toEqual(["x"]);
    expect(ids(shownChannels(named, { category: "즐겨찾기" }, "", ["z"]))).toEqual(["y"]);
    expect(ids(shownChannels(named, FAVOURITES_CHIP, "", ["z"]))).toEqual(["z"]);
    expect(ids(shownChannels(named, ALL_CHIP, "", []))).toEqual(["x", "y", "z"]);
  });

  it("puts on the stage the selected, else the playing, else the first channel on the air", () => {
    expect(stageChannel(sorted, "a", null)?.id).toBe("a");
    expect(stageChannel(sorted, "zz", sorted[4]!)?.id).toBe("c");
    expect(stageChannel([sorted[1]!, sorted[2]!], null, null)?.id).toBe("d");
    expect(stageChannel([sorted[1]!], null, null)?.id).toBe("b");
    expect(stageChannel([], null, null)).toBeNull();
  });

  it("steps with the arrows and stops at the ends", () => {
    expect(stepChannel(sorted, sorted[0]!, -1)?.id).toBe("e");
    expect(stepChannel(sorted, sorted[4]!, 1)?.id).toBe("c");
    expect(stepChannel(sorted, sorted[1]!, 1)?.id).toBe("d");
    expect(stepChannel(sorted, null, -1)?.id).toBe("e");
  });

  it("goes to a typed number, keeping the last three digits", () => {
    let buffer = "";
    for (const d of ["0", "0", "7"]) buffer = pushDigit(buffer, d);
    expect(channelByNumber(sorted, buffer)?.id).toBe("b");
    buffer = "";
    for (const d of ["1", "2", "3"]) buffer = pushDigit(buffer, d);
    expect(channelByNumber(sorted, buffer)?.id).toBe("c");
    expect(pushDigit(buffer, "4")).toBe("234");
    expect(channelByNumber(sorted, "234")).toBeNull();
  });

  it("lists at most five recently watched channels, each once", () => {
    const h = (url: string, kind = "live") => ({ id: url, url, kind, title: "", position: 0, duration: 0, updatedAt: 0 }) as HistoryEntry;
    const history = [h("https://tv.example/c"), h("https://tv.example/zz"), h("https://tv.example/c"), h("/v.mkv", "video"), h("https://tv.example/a")];
    expect(ids(recentChannels(history, sorted))).toEqual(["c", "a"]);
    const many = raw.concat([ch("f", 3), ch("g", 4)]).map((c) => h(c.streamUrl));
    expect(recentChannels(many, sortByNumber(raw.concat([ch("f", 3), ch("g", 4)])))).toHaveLength(5);
  });

  it("fits YouTube thumbnails as covers and other logos inside", () => {
    expect(logoFit("https://i.ytimg.com/vi/x/hqdefault.jpg")).toBe("cover");
    expect(logoFit("https://logo.example/a.png")).toBe("contain");
  });
});

describe("replay catalogue", () => {
  const shows: ReplayShow[] = [
    { id: "1", name: "뉴스룸", kind: "시사", episodes: 3, thumbnail: "" },
    { id: "2", name: "런닝", kind: "예능", episodes: 9, thumbnail: "" },
    { id: "3", name: "무제", kind: "", episodes: 1, thumbnail: "" },
  ];
  const films: ReplayItem[] = [{ title: "기생", url: "https://v.example/1", duration: 60, thumbnail: "", year: 2019, no: null }];

  it("hides films under a show kind and shows under Movies", () => {
    expect(replayKinds(shows)).toEqual(["시사", "예능"]);
    expect(replayShows(shows, { category: "예능" }, "")).toEqual([shows[1]]);
    expect(replayFilms(films, { category: "예능" }, "")).toEqual([]);
    expect(replayShows(shows, MOVIES_CHIP, "")).toEqual([]);
    expect(replayFilms(films, MOVIES_CHIP, "2019")).toEqual(films);
    expect(replayShows(shows, ALL_CHIP, "시사").map((s) => s.id)).toEqual(["1"]);
  });

  it("keeps a show kind named like a fixed chip apart from that chip", () => {
    const named: ReplayShow[] = [{ id: "m", name: "영화 소개", kind: "영화", episodes: 2, thumbnail: "" }, ...shows];
    const chips = [ALL_CHIP, ...categoryChips(replayKinds(named)), MOVIES_CHIP];
    expect(new Set(chips.map(chipKey)).size).toBe(chips.length);
    expect(replayShows(named, { category: "영화" }, "")).toEqual([named[0]]);
    expect(replayFilms(films, { category: "영화" }, "")).toEqual([]);
    expect(replayShows(named, MOVIES_CHIP, "")).toEqual([]);
  });
});
