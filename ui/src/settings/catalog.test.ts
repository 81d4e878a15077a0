import { afterEach, describe, expect, it } from "vitest";
import { i18n, t } from "../lib/i18n/i18n.svelte";
import {
  EXPERT_STORAGE_KEY,
  SETTING_CATEGORIES,
  SETTING_ROWS,
  groupsFor,
  nearestOption,
  noteFor,
  readExpert,
  searchRows,
  writeExpert,
} from "./catalog";

afterEach(async () => {
  await i18n.set("ko");
});

const shape = (groups: ReturnType<typeof groupsFor>) => groups.map((g) => [g.title, g.rows.map((r) => r.id)]);

describe("the settings catalogue", () => {
  it("holds 37 rows with six expert ones, and every row stands in some category", () => {
    expect(SETTING_ROWS).toHaveLength(37);
    expect(SETTING_ROWS.filter((r) => r.expert).map((r) => r.id)).toEqual([
      "enhance",
      "seekStepMore",
      "kboxApiKey",
      "opensubtitlesApiKey",
      "clearHistory",
      "logFolder",
    ]);
    const placed = new Set(SETTING_CATEGORIES.flatMap((c) => c.groups.flatMap((g) => g.rows)));
    expect(SETTING_ROWS.filter((r) => !placed.has(r.id))).toEqual([]);
  });

  it.each([
    ["general", false, [["화면 구성", ["language", "startMode"]], ["시작", ["defaultPlayer", "resume", "rememberWindow"]],
      ["화질과 소리", ["hwdec", "normalizeVolume", "keepPitch"]], ["모양과 조작", ["theme", "keymap", "seekStep", "wheel"]]]],
    ["playback", false, [["재생", ["resume", "autoplayNext", "autoplayDelay", "keepPitch", "onlineVideo"]], ["건너뛰기", ["seekStep"]]]],
    ["playback", true, [["재생", ["resume", "autoplayNext", "autoplayDelay", "keepPitch", "onlineVideo"]],
      ["건너뛰기", ["seekStep", "seekStepMore"]]]],
    ["display", false, [["화면 구성", ["language", "startMode"]], ["화면", ["hwdec", "theme", "rememberWindow"]]]],
    ["storage", false, [["저장 공간", ["storageUsage"]], ["백업", ["backup"]]]],
    ["storage", true, [["저장 공간", ["storageUsage"]], ["백업", ["backup"]], ["기록", ["clearHistory"]]]],
    ["about", false, [["Quen", ["version", "author", "download", "engine"]]]],
    ["media", true, [["라디오·라이브 TV", ["radioFavorites", "liveClick", "kboxApiKey"]]]],
    ["no-such-category", false, "general"],
  ] as const)("%s at expert=%s shows its groups", (category, expert, want) => {
    const groups = shape(groupsFor(category, expert, t));
    expect(groups).toEqual(typeof want === "string" ? shape(groupsFor(want, expert, t)) : want);
  });

  it("gives the expert note with its button where a category holds expert rows, else the general note", () => {
    const withButton = SETTING_CATEGORIES.filter((c) => noteFor(c.id).showExpert).map((c) => c.id);
    expect(withButton).toEqual(["playback", "subs", "display", "keys", "media", "storage", "about"]);
    expect(noteFor("general").text).toBe(
      "화질 세부 조정, KBOX 키, 기록 지우기 같은 고급 항목은 ‘전문가’에 있어요. 건드리지 않아도 가장 좋은 값으로 맞춰져 있습니다.",
    );
    expect(noteFor("keys").text).toBe("이 분류의 나머지 항목은 ‘전문가’에 있어요.");
  });

  it("translates the group titles but shows the About group's name as written", async () => {
    await i18n.set("en");
    expect(groupsFor("playback", false, t).map((g) => g.title)).toEqual(["Playback", "Skipping"]);
    expect(groupsFor("about", true, t).map((g) => g.title)).toEqual(["Quen"]);
  });
});

describe("searching the rows", () => {
  const found = (query: string) => shape(searchRows(query, t));
  const ids = (query: string) => searchRows(query, t).flatMap((g) => g.rows.map((r) => r.id));

  it("finds 자막 in exactly the two subtitle groups, the expert row included", async () => {
    await i18n.set("ko");
    expect(found("자막")).toEqual([
      ["자막 › 자막", ["autoSubtitles", "subtitleScale", "subDict", "opensubtitlesApiKey"]],
      ["자막 › 모양", ["subStyle"]],
    ]);
    const expert = searchRows("자막", t)[0]!.rows.find((r) => r.id === "opensubtitlesApiKey");
    expect(expert?.expert).toBe(true);
  });

  it("finds with initial consonants every row the syllables find, and more", async () => {
    await i18n.set("ko");
    const syllables = ids("자막");
    const consonants = ids("ㅈㅁ");
    expect(consonants).toEqual(expect.arrayContaining(syllables));
    expect(consonants.length).toBeGreaterThan(syllables.length);
  });

  it("lists a row once, in the first group where it matched", async () => {
    await i18n.set("ko");
    // "플레이어" holds 이어 too; resume itself shows once, under its first group.
    const groups = searchRows("이어", t);
    expect(groups.filter((g) => g.rows.some((r) => r.id === "resume")).map((g) => g.title)).toEqual(["일반 › 시작"]);
    expect(ids("이어").filter((id) => id === "resume")).toHaveLength(1);
    expect(found("ㅌㅁ")).toEqual([["일반 › 모양과 조작", ["theme"]]]);
  });

  it("finds theme in English by its search word and by its translated label", async () => {
    await i18n.set("en");
    // Blanks are ignored, so "the meantime" in a description also holds "theme".
    expect(found("theme")[0]).toEqual(["General › Look and controls", ["theme"]]);
    expect(found("dark")).toEqual([["General › Look and controls", ["theme"]]]);
    expect(ids("Look and")).toEqual(["theme", "keymap", "seekStep", "wheel"]);
  });

  it("finds its own English example, each word in a text of its own", async () => {
    await i18n.set("en");
    expect(ids("subtitle size")).toContain("subtitleScale");
    expect(ids("subtitle font")).toContain("subStyle");
    expect(ids("subtitle zzqx")).toEqual([]);
  });

  it("finds nothing for a text no row holds, and every row for a blank query", async () => {
    await i18n.set("ko");
    expect(searchRows("zzqx", t)).toEqual([]);
    expect(new Set(ids("  ")).size).toBe(37);
  });
});

describe("the nearest option", () => {
  it.each([
    [[0, 3, 5, 10, 15], 4, 3],
    [[0, 3, 5, 10, 15], 7.5, 5],
    [[0, 3, 5, 10, 15], 60, 15],
    [[0, 3, 5, 10, 15], 5, 5],
    [[0.8, 1, 1.25, 1.5], 1.125, 1],
    [[300, 200, 120], 250, 300],
    [[300, 200, 120], 160, 200],
    [[300, 200, 120], 40, 120],
  ])("of %j for %s is %s", (options, value, want) => {
    expect(nearestOption(options, value)).toBe(want);
  });
});

describe("the detail level in local storage", () => {
  const store = (items: Record<string, string>) => ({
    getItem: (k: string) => items[k] ?? null,
    setItem: (k: string, v: string) => void (items[k] = v),
  });

  it("is expert only for a stored 1, and simple when the storage throws", () => {
    expect(readExpert(store({ [EXPERT_STORAGE_KEY]: "1" }))).toBe(true);
    expect(readExpert(store({ [EXPERT_STORAGE_KEY]: "true" }))).toBe(false);
    expect(readExpert(store({}))).toBe(false);
    expect(readExpert({ getItem: () => { throw new Error("denied"); } })).toBe(false);
    const items: Record<string, string> = {};
    writeExpert(true, store(items));
    expect(items[EXPERT_STORAGE_KEY]).toBe("1");
    writeExpert(false, store(items));
    expect(items[EXPERT_STORAGE_KEY]).toBe("0");
    expect(() => writeExpert(true, { setItem: () => { throw new Error("full"); } })).not.toThrow();
  });
});
