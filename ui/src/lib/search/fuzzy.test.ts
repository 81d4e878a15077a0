import { describe, expect, it, vi } from "vitest";
import { fuzzyFilter, fuzzyMatch, highlightParts, matchEntry, matchesAny, preparedCount, SearchIndex, searchIndexOf } from "./fuzzy";

describe("fuzzyMatch", () => {
  it.each([
    // text, query, score, start, end
    ["영상", "ㅇㅅ", 850, 0, 2],
    ["영상", "영ㅅ", 850, 0, 2],
    ["영상", "ㅇ상", 850, 0, 2],
    ["영상", "영상", 1000, 0, 2],
    ["Hello World.mkv", "hello world", 700, 0, 11],
    ["Hello World.mkv", "helloworld", 700, 0, 11],
    ["Hello World.mkv", "HELLO", 700, 0, 5],
    ["xab ab", "ab", 399, 1, 3],
    ["my film", "film", 548, 3, 7],
    ["a-b", "b", 548, 2, 3],
    ["x(y", "y", 548, 2, 3],
    ["top·gun", "gun", 546, 4, 7],
    ["라디오 방송", "ㅂㅅ", 250 + 150 - 3, 4, 6],
    ["영상", "영상 ", 1000, 0, 2],
  ])("%s ~ %s scores %i over %i..%i", (text, query, score, start, end) => {
    expect(fuzzyMatch(text, query)).toEqual({ score, start, end });
  });

  it.each([
    ["영상", "ㄳ"],
    ["넋", "ㄳ"],
    ["ab", "abc"],
    ["abc", "ac"],
    ["영상", "ㅅㅇ"],
  ])("%s does not match %s", (text, query) => {
    expect(fuzzyMatch(text, query)).toBeNull();
  });

  it("matches a compound consonant only as itself", () => {
    expect(fuzzyMatch("ㄳ 모음", "ㄳ")).toEqual({ score: 700, start: 0, end: 1 });
  });

  it("matches everything with a blank query", () => {
    expect(fuzzyMatch("anything", "  ")).toEqual({ score: 1, start: 0, end: 0 });
  });

  it("reads decomposed input in its composed form", () => {
    const nfd = "영상".normalize("NFD");
    expect(fuzzyMatch(nfd, "영상")?.score).toBe(1000);
    expect(fuzzyMatch("영상", nfd)?.score).toBe(1000);
    expect(fuzzyMatch(`새 ${nfd}`, "ㅇㅅ")).toEqual({ score: 250 + 150 - 1, start: 2, end: 4 });
  });

  it("caps the position penalty at 50", () => {
    const text = `${"x".repeat(80)} tail`;
    expect(fuzzyMatch(text, "tail")?.score).toBe(400 + 150 - 50);
  });

  it("takes the leftmost fit, not a better one later", () => {
    expect(fuzzyMatch("ab abc", "ab")?.start).toBe(0);
    expect(fuzzyMatch("cab ab", "ab")).toEqual({ score: 399, start: 1, end: 3 });
  });

  it("counts a range over characters outside the basic plane", () => {
    const m = fuzzyMatch("😀 smile", "smile");
    expect(m).toEqual({ score: 400 + 150 - 1, start: 3, end: 8 });
  });
});

describe("matchEntry", () => {
  it("gives the title 20 more", () => {
    expect(matchEntry({ title: "영상" }, "ㅇㅅ")).toEqual({ score: 870, start: 0, end: 2 });
    expect(matchEntry({ title: "xab ab" }, "ab")?.score).toBe(419);
  });

  it("lets a keyword win only when strictly stronger, with an empty range", () => {
    const row = { title: "설정 열기", keywords: ["settings", "옵션"] };
    expect(matchEntry(row, "settings")).toEqual({ score: 700, start: 0, end: 0 });
    expect(matchEntry({ title: "zsettings", keywords: ["settings"] }, "settings")).toEqual({ score: 700, start: 0, end: 0 });
    expect(matchEntry({ title: "settings", keywords: ["settings"] }, "settings")?.end).toBe(8);
  });

  it("keeps a keyword match at least 1", () => {
    const far = `${"x".repeat(60)}가`;
    expect(matchEntry({ title: "nothing", keywords: [far] }, "ㄱ")).toEqual({ score: 1, start: 0, end: 0 });
  });

  it("gives nothing when neither title nor keyword fits", () => {
    expect(matchEntry({ title: "음악", keywords: ["music"] }, "video")).toBeNull();
  });
});

describe("fuzzyFilter", () => {
  const rows = [
    { id: "k", title: "Other", keywords: ["film"] },
    { id: "t", title: "film" },
    { id: "w", title: "my film" },
    { id: "n", title: "music" },
  ];

  it("ranks by score and drops rows that do not match", () => {
    // "my film" scores 400 + 150 - 2 + 20; the keyword "film" 1000 - 300.
    expect(fuzzyFilter(rows, "film").map((r) => r.id)).toEqual(["t", "k", "w"]);
  });

  it("ranks a keyword-only row below a title match of the same strength", () => {
    const out = fuzzyFilter([{ id: "k", title: "zz", keywords: ["film"] }, { id: "t", title: "film" }], "film");
    expect(out.map((r) => r.id)).toEqual(["t", "k"]);
    expect(highlightParts(out[1]!.title, out[1]!.match)).toEqual(["zz", "", ""]);
  });

  it("keeps the input order with a blank query and among equal scores", () => {
    expect(fuzzyFilter(rows, " ").map((r) => [r.id, r.match.score])).toEqual([
      ["k", 21],
      ["t", 21],
      ["w", 21],
      ["n", 21],
    ]);
    const same = [{ id: "a", title: "ab" }, { id: "b", title: "ab" }, { id: "c", title: "ab" }];
    expect(fuzzyFilter(same, "ab").map((r) => r.id)).toEqual(["a", "b", "c"]);
  });

  it("leaves the given rows alone", () => {
    const input = [{ title: "x" }];
    fuzzyFilter(input, "x");
    expect(input[0]).toEqual({ title: "x" });
  });
});

describe("matchesAny", () => {
  it.each([
    ["", [], true],
    ["  ", ["x"], true],
    ["ㅇㅅ", ["음악", "영상"], true],
    ["ㅇㅅ", ["음악", null, undefined], false],
    ["mkv", [undefined, "a.mkv"], true],
  ] as const)("%s over %j is %s", (query, texts, expected) => {
    expect(matchesAny(query, ...texts)).toBe(expected);
  });
});

describe("highlightParts", () => {
  it.each([
    ["Hello World.mkv", { score: 700, start: 0, end: 11 }, ["", "Hello World", ".mkv"]],
    ["xab ab", { score: 399, start: 1, end: 3 }, ["x", "ab", " ab"]],
    ["title", { score: 1, start: 0, end: 0 }, ["title", "", ""]],
    ["title", null, ["title", "", ""]],
  ] as const)("%s", (text, match, parts) => {
    expect(highlightParts(text, match)).toEqual(parts);
  });

  it("returns the composed text so the range lines up", () => {
    const nfd = "새 영상".normalize("NFD");
    const m = fuzzyMatch(nfd, "영상");
    expect(highlightParts(nfd, m)).toEqual(["새 ", "영상", ""]);
  });
});

describe("SearchIndex", () => {
  const WORDS = ["영상", "라디오", "Hello", "World", "방송", "film", "Top·Gun", "새 노래", "ㄳ 모음", "😀 smile"];
  const songs = Array.from({ length: 20_000 }, (_, i) => ({
    title: `${WORDS[i % WORDS.length]} ${i}`,
    artist: WORDS[(i * 7) % WORDS.length] ?? "",
    album: i % 3 === 0 ? null : `${WORDS[(i * 3) % WORDS.length]} ${i % 97}`,
  }));
  const textsOf = (s: (typeof songs)[number]) => [s.title, s.artist, s.album];

  it("prepares each item's texts once for its list, however many queries follow", () => {
    const before = preparedCount();
    const index = searchIndexOf(songs, textsOf);
    expect(searchIndexOf(songs, textsOf)).toBe(index);
    index.filter("영");
    const once = preparedCount() - before;
    const texts = songs.reduce((n, s) => n + textsOf(s).filter((x) => x !== null).length, 0);
    expect(once).toBeLessThanOrEqual(texts + 1);
    expect(once).toBeGreaterThanOrEqual(texts);
    for (const q of ["영상", "라", "hello 1", "xyz"]) index.filter(q);
    expect(preparedCount() - before - once).toBeLessThanOrEqual(4);
    // A new list (a library change) is prepared anew.
    searchIndexOf([...songs], textsOf).filter("a");
    expect(preparedCount() - before - once).toBeGreaterThanOrEqual(texts);
  });

  it("prepares its texts ahead in slices, so the first query prepares none", async () => {
    const index = new SearchIndex(songs, textsOf);
    const before = preparedCount();
    index.warm();
    expect(preparedCount()).toBe(before);
    const texts = songs.reduce((n, s) => n + textsOf(s).filter((x) => x !== null).length, 0);
    await vi.waitFor(() => expect(preparedCount() - before).toBe(texts), { timeout: 10_000 });
    index.filter("라디오 7");
    expect(preparedCount() - before - texts).toBeLessThanOrEqual(1);
  });

  it("finds while narrowing what a search of the whole list finds", () => {
    const index = new SearchIndex(songs, textsOf);
    // Each query grows from the last, so the index looks among the last hits only.
    const growing = ["ㅇ", "ㅇㅅ", "ㅇㅅ 1", "ㅇㅅ 12", "h", "he", "hel lo", "hello 19", "t", "top·g", "😀", "😀 s", "ㄳ", "ㄳ모", "1", "19", "199", "x"];
    for (const q of growing) {
      const whole = songs.filter((s) => matchesAny(q, ...textsOf(s)));
      expect(index.filter(q), q).toEqual(whole);
      expect(new SearchIndex(songs, textsOf).filter(q), q).toEqual(whole);
      const hit = index.matcher(q);
      expect(songs.filter(hit).length, q).toBe(whole.length);
    }
    expect(index.filter("  ")).toHaveLength(songs.length);
  });

  describe("in slices", () => {
    // A clock that jumps past the slice at every look, so each check hands the page a turn.
    const slowClock = () => {
      let now = 0;
      return vi.spyOn(performance, "now").mockImplementation(() => (now += 20));
    };

    it("finds what the whole search finds, growing or not, and gives the page turns", async () => {
      const index = new SearchIndex(songs, textsOf);
      const clock = slowClock();
      let turns = 0;
      try {
        for (const q of ["ㅇ", "ㅇㅅ", "ㅇㅅ 1", "h", "hello 19", "hello 1", "😀 s", "x", ""]) {
          const hit = await index.matcherInSlices(q, () => (turns++, false));
          const whole = songs.filter((s) => matchesAny(q, ...textsOf(s)));
          expect(songs.filter(hit!), q).toEqual(whole);
        }
      } finally {
        clock.mockRestore();
      }
      expect(turns).toBeGreaterThan(songs.length / 1000);
    });

    it("drops a search a newer query replaced, and the next one still finds every hit", async () => {
      const index = new SearchIndex(songs, textsOf);
      await index.matcherInSlices("h", () => false);
      const clock = slowClock();
      try {
        let looks = 0;
        // Given up halfway: its partial hits must not become the ground the next query narrows.
        expect(await index.matcherInSlices("he", () => ++looks > 3)).toBeNull();
        const hit = await index.matcherInSlices("hello", () => false);
        expect(songs.filter(hit!)).toEqual(songs.filter((s) => matchesAny("hello", ...textsOf(s))));
      } finally {
        clock.mockRestore();
      }
    });
  });
});
