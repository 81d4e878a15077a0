import { describe, expect, it } from "vitest";
import { defaultSettings } from "../api/settings";
import type { LiveChannel, Station } from "../api/types";
import { Dialogs } from "../services/dialogs.svelte";
import { Toasts } from "../services/toasts.svelte";
import { SettingsStore } from "../stores/settings.svelte";
import { flush } from "../player/testing";
import {
  categoriesOf,
  channelCategories,
  createEdits,
  renumberValue,
  StationFailures,
  usedCategories,
  withChannelEdit,
  withStationEdit,
} from "./edits.svelte";
import { channelView, stationView } from "./hub.svelte";

function setup() {
  const settings = new SettingsStore({ inShell: false, get: async () => defaultSettings(), set: async () => defaultSettings() });
  const toasts = new Toasts();
  const dialogs = new Dialogs();
  return { settings, toasts, dialogs, edits: createEdits({ settings, toasts, dialogs }) };
}

const station = (id: string, name: string, genre = ""): Station =>
  ({ id, name, genre, streamUrl: `https://r/${id}`, frequency: "", country: "" }) as Station;
const channel = (id: string, name: string, number: number, extra: Partial<LiveChannel> = {}): LiveChannel =>
  ({ id, name, number, category: "", streamUrl: `https://tv/${id}`, status: "ok", ...extra }) as LiveChannel;

describe("radio categories", () => {
  it.each([
    ["KBS 클래식FM", ["클래식·국악"]],
    ["CBS 음악FM", ["음악", "종교"]],
    ["ABCBS Radio", []],
    ["Hip-Hop 24", ["음악"]],
    ["hiphop", ["음악"]],
    ["부산 교통방송", ["뉴스·시사", "지역"]],
    ["", []],
  ])("%j is in %j", (text, categories) => expect(categoriesOf(text)).toEqual(categories));

  it("counts stations once per category from genre and name, with a minimum", () => {
    const list = [station("a", "CBS 음악FM", "music"), station("b", "KBS 클래식FM"), station("c", "Jazz Bar", "jazz")];
    expect(usedCategories(list)).toEqual(["음악", "클래식·국악", "종교"]);
    expect(usedCategories(list, 2)).toEqual(["음악"]);
    expect(channelCategories([{ category: " 뉴스 " }, { category: "" }, { category: "드라마" }, { category: "뉴스" }])).toEqual(["뉴스", "드라마"]);
  });
});

describe("station and channel edits", () => {
  it("removes an empty name and a missing genre, and an entry left empty", () => {
    expect(withStationEdit({ a: { name: "X" } }, "a", { name: "" })).toEqual({});
    expect(withStationEdit({ a: { name: "X", genre: "음악" } }, "a", { genre: undefined })).toEqual({ a: { name: "X" } });
    expect(withChannelEdit({ c: { number: 7 } }, "c", { number: 0 })).toEqual({});
  });

  it.each([
    ["12000", 9999],
    ["12.4", 12],
    ["abc", 0],
    ["", 0],
    ["-3", 0],
    ["5", 0],
  ])("renumbering to %j stores %d (original 5)", (answer, stored) => expect(renumberValue(answer, 5)).toBe(stored));

  it("renaming to the original or to nothing removes the edit", async () => {
    const s = setup();
    const original = station("a", "KBS 1FM");
    for (const answer of ["  새 이름 ", "KBS 1FM", "  ", "또 다른"]) {
      const asking = s.edits.renameStation({ ...original, name: "지금 이름" }, original);
      expect(s.dialogs.current?.fields[0]).toMatchObject({ value: "지금 이름", placeholder: "KBS 1FM" });
      s.dialogs.done([answer]);
      await asking;
      if (answer === "  새 이름 ") expect(s.settings.value.stationEdits).toEqual({ a: { name: "새 이름" } });
      else if (answer === "또 다른") expect(s.settings.value.stationEdits).toEqual({ a: { name: "또 다른" } });
      else expect(s.settings.value.stationEdits).toEqual({});
    }
  });

  it("renumbers through the prompt, capped, and cancelling changes nothing", async () => {
    const s = setup();
    const c = channel("c", "채널", 11);
    const asking = s.edits.renumberChannel(c, c);
    expect(s.dialogs.current?.fields[0]).toMatchObject({ value: "11", placeholder: "11", numeric: true });
    s.dialogs.done(["12000"]);
    await asking;
    expect(s.settings.value.channelEdits).toEqual({ c: { number: 9999 } });
    const cancelled = s.edits.renumberChannel(c, c);
    s.dialogs.done(null);
    await cancelled;
    expect(s.settings.value.channelEdits).toEqual({ c: { number: 9999 } });
  });

  it("shows edits in the views and leaves hidden ones out", () => {
    const raw = [station("a", "A", "뉴스"), station("b", "B")];
    expect(stationView(raw, { stationHidden: ["b"], stationEdits: { a: { name: "새 A", genre: "음악" } } })).toEqual([
      { ...raw[0], name: "새 A", genre: "음악" },
    ]);
    const channels = [channel("c", "C", 3), channel("d", "D", 4)];
    expect(channelView(channels, { channelHidden: ["c"], channelEdits: { d: { number: 40, name: "" } } })).toEqual([
      { ...channels[1], number: 40 },
    ]);
  });
});

describe("hiding", () => {
  it("hide + undo brings a favourite station back, but not as a favourite", async () => {
    const s = setup();
    await s.settings.update({ radioFavorites: ["a", "b"], stationHidden: ["z"] });
    await s.edits.hideStation(station("a", "KBS 1FM"));
    expect([s.settings.value.stationHidden, s.settings.value.radioFavorites]).toEqual([["z", "a"], ["b"]]);
    const toast = s.toasts.items.at(-1)!;
    expect(toast.text).toBe("KBS 1FM 방송을 숨겼어요");
    toast.action?.run();
    await flush();
    expect([s.settings.value.stationHidden, s.settings.value.radioFavorites]).toEqual([["z"], ["b"]]);
  });

  it("hides the channels that do not work, once each, and nothing when all work", async () => {
    const s = setup();
    await s.settings.update({ channelHidden: ["x"] });
    const list = [channel("x", "X", 1, { status: "down" }), channel("y", "Y", 2, { status: "down" }), channel("z", "Z", 3)];
    await s.edits.hideDownChannels(list);
    expect(s.settings.value.channelHidden).toEqual(["x", "y"]);
    expect(s.toasts.items.at(-1)?.text).toBe("안 나오는 채널 2개를 숨겼어요");
    await s.edits.hideDownChannels([channel("z", "Z", 3)]);
    expect(s.toasts.items).toHaveLength(1);
  });

  it("tracks failing stations, replacing the set only on a real change", () => {
    const f = new StationFailures();
    const start = f.failed;
    f.mark("a", true);
    expect(f.failed).toBe(start);
    f.mark("a", false);
    const failed = f.failed;
    f.mark("a", false);
    expect(f.failed).toBe(failed);
    f.mark("a", true);
    expect([...f.failed]).toEqual([]);
  });
});
