import { describe, expect, it } from "vitest";
import type { SubDownload, SubResult } from "../api/types";
import { chipLangs, downloadCount, langInfo, SUB_SEARCH_KEY, SubSearch, type SubSearchDeps } from "./subSearch.svelte";

const result = (id: string, lang: string): SubResult => ({
  id, provider: "osorg", name: `Film.${lang}`, title: "Film", season: null, episode: null, lang, format: "srt",
  downloads: 1234, rating: 0, hashMatch: false, hi: false, download: "", encoding: null, score: 0,
});

function rig(patch: Partial<SubSearchDeps> = {}, stored: Record<string, string> = {}) {
  const storage = new Map(Object.entries(stored));
  const searches: Array<{ langs: string[]; resolve: (r: SubResult[]) => void; reject: (e: unknown) => void }> = [];
  const said: string[] = [];
  const added: SubDownload[] = [];
  let playing: string | null = "/v/film.mkv";
  const deps: SubSearchDeps = {
    inShell: true,
    probe: async () => ({ query: "Film", parsed: { title: "Film", season: null, episode: null, year: null }, local: true }),
    search: (_m, _q, langs) => new Promise((resolve, reject) => searches.push({ langs, resolve, reject })),
    download: async (_m, r) => ({ path: `/v/film.${r.lang}.srt`, title: r.name, lang: r.lang }),
    addSub: async (d) => void added.push(d),
    playing: () => playing,
    pageLanguage: () => "ko",
    say: (text) => said.push(text),
    storage: () => ({ getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) }),
    ...patch,
  };
  return { store: new SubSearch(deps), searches, said, added, storage, play: (u: string | null) => (playing = u) };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("SubSearch", () => {
  it("lets only the newest search write back when answers come in reverse order", async () => {
    const r = rig();
    const shown = r.store.show("/v/film.mkv");
    await flush();
    expect(r.searches).toHaveLength(1);
    r.store.query = "Film 2";
    const second = r.store.search();
    r.searches[1]?.resolve([result("new", "ko")]);
    await second;
    r.searches[0]?.resolve([result("old", "ko")]);
    await shown;
    expect(r.store.results?.map((x) => x.id)).toEqual(["new"]);
    expect(r.store.searching).toBe(false);
  });

  it("does not search again when reopened for the same video while a search runs", async () => {
    const r = rig();
    void r.store.show("/v/film.mkv");
    await flush();
    await r.store.show("/v/film.mkv");
    expect(r.searches).toHaveLength(1);
  });

  it("starts from the page language, Korean and English, and follows the page language", async () => {
    const r = rig({ pageLanguage: () => "ja" });
    void r.store.show("/v/film.mkv");
    expect(r.store.langs).toEqual(["ja", "ko", "en"]);
  });

  it("drops the oldest choice for a sixth language and refuses to drop the last", () => {
    const r = rig({}, { [SUB_SEARCH_KEY]: JSON.stringify({ langs: ["ko", "en", "ja", "fr", "de"] }) });
    r.store.setLang("es");
    expect(r.store.langs).toEqual(["en", "ja", "fr", "de", "es"]);
    expect(JSON.parse(r.storage.get(SUB_SEARCH_KEY) ?? "")).toEqual({ langs: ["en", "ja", "fr", "de", "es"] });
    const one = rig({}, { [SUB_SEARCH_KEY]: JSON.stringify({ langs: ["ko"] }) });
    one.store.setLang("ko");
    expect(one.store.langs).toEqual(["ko"]);
    one.store.setLang("xx");
    expect(one.store.langs).toEqual(["ko"]);
  });

  it("reads back only table codes, without repeats, the first five", () => {
    const r = rig({}, { [SUB_SEARCH_KEY]: JSON.stringify({ langs: ["ko", "xx", "ko", "en", "ja", "fr", "de", "es"] }) });
    expect(r.store.langs).toEqual(["ko", "en", "ja", "fr", "de"]);
    expect(rig({}, { [SUB_SEARCH_KEY]: "[" }).store.langs).toEqual([]);
  });

  it("hides the rows of a deselected language without a new search", async () => {
    const r = rig({}, { [SUB_SEARCH_KEY]: JSON.stringify({ langs: ["ko", "en"] }) });
    const shown = r.store.show("/v/film.mkv");
    await flush();
    r.searches[0]?.resolve([result("a", "ko"), result("b", "en")]);
    await shown;
    r.store.setLang("en");
    expect(r.store.shown?.map((x) => x.id)).toEqual(["a"]);
    expect(r.searches).toHaveLength(1);
  });

  it("shows the failure text, or its own when empty", async () => {
    const r = rig();
    const shown = r.store.show("/v/film.mkv");
    await flush();
    r.searches[0]?.reject("");
    await shown;
    expect([r.store.results, r.store.error]).toEqual([null, "자막을 찾지 못했어요"]);
  });

  it("adds a download to the video it was found for, and only saves it when another plays", async () => {
    const r = rig();
    const shown = r.store.show("/v/film.mkv");
    await flush();
    r.searches[0]?.resolve([result("a", "ko"), result("b", "en")]);
    await shown;
    await r.store.apply(result("a", "ko"));
    expect(r.added.map((d) => d.path)).toEqual(["/v/film.ko.srt"]);
    expect(r.store.loaded).toEqual(["a"]);
    r.play("/v/other.mkv");
    await r.store.apply(result("b", "en"));
    expect(r.added).toHaveLength(1);
    expect(r.said).toEqual(["자막을 불러왔어요", "자막을 받았어요"]);
    expect(r.store.loadingId).toBeNull();
  });

  it("turns a failed download into the error", async () => {
    const r = rig({ download: () => Promise.reject("오늘 받을 수 있는 횟수를 다 썼어요") });
    const shown = r.store.show("/v/film.mkv");
    await flush();
    r.searches[0]?.resolve([result("a", "ko")]);
    await shown;
    await r.store.apply(result("a", "ko"));
    expect(r.store.error).toBe("오늘 받을 수 있는 횟수를 다 썼어요");
  });
});

describe("languages and counts", () => {
  it("offers the four chips plus the chosen ones in table order", () => {
    const { chips, others } = chipLangs(["fr", "ko"]);
    expect(chips.map((l) => l.code)).toEqual(["ko", "en", "ja", "zh", "fr"]);
    expect(others).toHaveLength(19 - 5);
  });

  it("shows an unknown code as itself", () => {
    expect(langInfo("sv")).toEqual({ code: "sv", label: "sv", short: "SV" });
    expect(langInfo("zt").short).toBe("繁");
  });

  it("writes counts compactly", () => {
    expect(downloadCount(1234, "en-US")).toBe("1.2K");
    expect(downloadCount(12, "en-US")).toBe("12");
  });
});
