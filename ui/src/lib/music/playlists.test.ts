import { describe, expect, it } from "vitest";
import type { Playlist, PlaylistsDoc } from "../api/types";
import { Toasts } from "../services/toasts.svelte";
import { IMPORT_MAX_ENTRIES, movePaths, PlaylistsStore, playlistId, uniqueName, type PlaylistsDeps } from "./playlists.svelte";
import { song } from "./testing";
import type { Song } from "./library";

function setup(doc: Partial<PlaylistsDoc> = {}, library: Song[] = [], over: Partial<PlaylistsDeps> = {}) {
  const log: string[] = [];
  const saves: Array<{ lists: Playlist[]; resolve: () => void; reject: (e: unknown) => void }> = [];
  const timers: Array<{ run: () => void; ms: number; live: boolean }> = [];
  const toasts = new Toasts();
  let clock = 1_700_000_000_000;
  const files = new Map<string, string>();
  const existing = new Set<string>();
  const deps: PlaylistsDeps = {
    inShell: true,
    load: async () => (log.push("load"), { version: 1, playlists: [], plays: {}, ...structuredClone(doc) }),
    save: (lists) =>
      new Promise<void>((resolve, reject) => {
        log.push(`save ${lists.map((l) => `${l.name}:${l.paths.length}`).join(",")}`);
        saves.push({ lists, resolve, reject });
      }),
    recordPlay: async (p) => log.push(`record ${p}`),
    clearPlays: async () => log.push("clear"),
    pathsExist: async (paths) => (log.push(`exist ${paths.join(",")}`), paths.map((p) => existing.has(p))),
    readFiles: async (paths) => (log.push(`read ${paths.join(",")}`), paths.map((p) => song(p, { title: `read ${p}` }))),
    readText: async (p) => {
      const text = files.get(p);
      if (text === undefined) throw new Error("재생 목록 파일(.m3u, .m3u8, .pls, .aimppl4)이 아니에요");
      return text;
    },
    writeText: async (p, text) => void files.set(p, text),
    listFolder: async (p) => {
      throw new Error(`not a folder ${p}`);
    },
    openDialog: async () => "/lists/road.m3u",
    saveDialog: async () => "/lists/out.m3u8",
    librarySongs: () => library,
    toasts,
    openPage: (id) => log.push(`open ${id}`),
    shownPlaylist: () => null,
    leavePage: (id) => log.push(`leave ${id}`),
    now: () => clock,
    random: () => 0.5,
    later: (run, ms) => {
      const timer = { run, ms, live: true };
      timers.push(timer);
      return () => (timer.live = false);
    },
    ...over,
  };
  const store = new PlaylistsStore(deps);
  const answerSaves = () => {
    while (saves.length) saves.shift()!.resolve();
  };
  return { store, log, saves, timers, toasts, files, existing, answerSaves, tick: (ms: number) => (clock += ms) };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const names = (lists: Playlist[]) => lists.map((p) => p.name);

describe("playlist helpers", () => {
  it("makes ids of the time and four random digits in base 36", () => {
    expect(playlistId(1_700_000_000_000, 0)).toBe(`p${(1_700_000_000_000).toString(36)}0000`);
    expect(playlistId(36, 0.9999999)).toBe("p10zzzz");
  });

  it("makes names unique ignoring case: Mix 2, then Mix 3", () => {
    expect(uniqueName("Mix", ["mix"])).toBe("Mix 2");
    expect(uniqueName("Mix", ["mix", "MIX 2"])).toBe("Mix 3");
    expect(uniqueName("Solo", ["Mix"])).toBe("Solo");
  });

  it.each([
    [[2, 4], 0, [2, 4, 0, 1, 3, 5]],
    [[2, 4], 6, [0, 1, 3, 5, 2, 4]],
    [[2, 4], 99, [0, 1, 3, 5, 2, 4]],
    [[0], 3, [1, 2, 0, 3, 4, 5]],
    [[2, 3], 2, [0, 1, 2, 3, 4, 5]],
    [[2, 3], 3, [0, 1, 2, 3, 4, 5]],
    [[4, 5], 5, [0, 1, 2, 3, 4, 5]],
    [[9, -1], 0, [0, 1, 2, 3, 4, 5]],
  ])("moves %j to %d", (indexes, target, want) => {
    const paths = ["0", "1", "2", "3", "4", "5"];
    expect(movePaths(paths, indexes, target)).toEqual(want.map(String));
  });
});

describe("playlists store", () => {
  it("sends a second save only after the first one answered, each with the whole list", async () => {
    const t = setup();
    await t.store.load();
    t.store.create(["/a.mp3"], "One");
    t.store.create(["/b.mp3", "/b.mp3"], "Two");
    await flush();
    expect(t.log.filter((l) => l.startsWith("save"))).toEqual(["save One:1"]);
    t.saves.shift()!.resolve();
    await flush();
    expect(t.log.filter((l) => l.startsWith("save"))).toEqual(["save One:1", "save One:1,Two:1"]);
  });

  it("shows a failed save and keeps the change", async () => {
    const t = setup();
    await t.store.load();
    t.store.create([], "");
    await flush();
    t.saves.shift()!.reject("disk full");
    await flush();
    expect(t.toasts.items.map((i) => i.text)).toEqual(["재생 목록을 저장하지 못했어요: disk full"]);
    expect(names(t.store.lists)).toEqual(["새 재생 목록"]);
  });

  it("adds only new paths, at an index or at the end, and says when all are there", async () => {
    const t = setup({ playlists: [{ id: "p1", name: "Mix", created: 1, updated: 1, paths: ["/a.mp3", "/b.mp3"] }] });
    await t.store.load();
    expect(t.store.add("p1", [song("/b.mp3"), song("/c.mp3"), song("/c.mp3")], 1)).toBe(1);
    expect(t.store.get("p1")!.paths).toEqual(["/a.mp3", "/c.mp3", "/b.mp3"]);
    t.store.add("p1", [song("/d.mp3")], 3);
    expect(t.store.get("p1")!.paths.at(-1)).toBe("/d.mp3");
    expect(t.store.add("p1", [song("/a.mp3")])).toBe(0);
    const last = t.toasts.items.at(-1)!;
    expect([last.text, last.action]).toEqual(["이미 ‘Mix’에 들어 있어요", undefined]);
  });

  it("puts a deleted playlist back at its index, or at the end when the list got shorter", async () => {
    const lists = ["A", "B", "C"].map((name, i) => ({ id: `p${i}`, name, created: i, updated: i, paths: [] }));
    const t = setup({ playlists: lists });
    await t.store.load();
    t.store.remove("p2");
    const undoC = t.toasts.items.at(-1)!.action!;
    t.store.remove("p1");
    const undoB = t.toasts.items.at(-1)!.action!;
    undoC.run();
    expect(names(t.store.lists)).toEqual(["A", "C"]);
    undoB.run();
    expect(names(t.store.lists)).toEqual(["A", "B", "C"]);
    undoB.run();
    expect(names(t.store.lists)).toEqual(["A", "B", "C"]);
    expect(t.log).toContain("leave p1");
  });

  it("removes rows with undo and sorts by title with undo", async () => {
    const library = [song("/m/b.mp3", { title: "Beta" }), song("/m/a.mp3", { title: "alpha" }), song("/m/c.mp3", { title: "Gamma" })];
    const t = setup({ playlists: [{ id: "p1", name: "Mix", created: 1, updated: 1, paths: library.map((s) => s.path) }] }, library);
    await t.store.load();
    t.store.sort("p1", "title", "desc");
    expect(t.store.get("p1")!.paths).toEqual(["/m/c.mp3", "/m/b.mp3", "/m/a.mp3"]);
    t.toasts.items.at(-1)!.action!.run();
    expect(t.store.get("p1")!.paths).toEqual(["/m/b.mp3", "/m/a.mp3", "/m/c.mp3"]);
    t.store.removeEntries("p1", [0, 2]);
    expect(t.store.get("p1")!.paths).toEqual(["/m/a.mp3"]);
    expect(t.toasts.items.at(-1)!.text).toBe("2곡을 뺐어요");
  });

  it("marks unknown paths missing until the backend says they exist, and reads those", async () => {
    const t = setup({ playlists: [{ id: "p1", name: "Mix", created: 1, updated: 1, paths: ["/x/here.mp3", "/x/gone.mp3"] }] });
    t.existing.add("/x/here.mp3");
    await t.store.load();
    expect(t.store.entries(t.store.get("p1")!).map((e) => [e.song.title, e.missing])).toEqual([["here", true], ["gone", true]]);
    await t.store.check(t.store.get("p1")!.paths);
    expect(t.store.entries(t.store.get("p1")!).map((e) => [e.song.title, e.missing])).toEqual([["read /x/here.mp3", false], ["gone", true]]);
    await t.store.check(t.store.get("p1")!.paths);
    expect(t.log.filter((l) => l.startsWith("exist")).length).toBe(1);
  });

  it("clears plays after 6.5 s unless undone, sends a waiting clear on closing, and reloads on failure", async () => {
    const t = setup({ plays: { "/a.mp3": { count: 2, last: 5 } } });
    await t.store.load();
    t.store.clearPlays();
    expect(t.store.plays).toEqual({});
    expect(t.timers.at(-1)!.ms).toBe(6500);
    t.toasts.items.at(-1)!.action!.run();
    expect(t.store.plays).toEqual({ "/a.mp3": { count: 2, last: 5 } });
    expect(t.timers.at(-1)!.live).toBe(false);
    expect(t.log).not.toContain("clear");

    t.store.clearPlays();
    await t.store.flushPendingClear();
    expect(t.log).toContain("clear");

    const f = setup({ plays: { "/b.mp3": { count: 7, last: 9 } } }, [], {
      clearPlays: async () => {
        throw new Error("no");
      },
    });
    await f.store.load();
    f.store.clearPlays();
    f.timers.at(-1)!.run();
    await flush();
    expect(f.store.plays).toEqual({ "/b.mp3": { count: 7, last: 9 } });
    expect(f.log.filter((l) => l === "load").length).toBe(2);
  });

  it("records a play after loading and builds the smart lists", async () => {
    const library = [song("/a.mp3", { added: 1 }), song("/b.mp3", { added: 3 }), song("/c.mp3", { added: 2 })];
    const t = setup({ plays: { "/a.mp3": { count: 1, last: 10 } } }, library);
    await t.store.recordPlay(library[1]!);
    await t.store.recordPlay(library[1]!);
    expect(t.log.slice(0, 2)).toEqual(["load", "record /b.mp3"]);
    expect(t.store.smartSongs("top").map((s) => s.path)).toEqual(["/b.mp3", "/a.mp3"]);
    expect(t.store.smartSongs("recent").map((s) => s.path)).toEqual(["/b.mp3", "/a.mp3"]);
    expect(t.store.smartSongs("added").map((s) => s.path)).toEqual(["/b.mp3", "/c.mp3", "/a.mp3"]);
  });

  it("imports the playable paths of a file under its name, and exports relative paths", async () => {
    const library = [song("/m/a.mp3", { title: "A", duration: 10 })];
    const t = setup({}, library);
    await t.store.load();
    t.files.set("/lists/road.m3u", "#EXTM3U\n#PLAYLIST:Road\n../m/a.mp3\n/elsewhere/x.mp3\n/gone.mp3\nhttp://s.example/x\n");
    t.existing.add("/elsewhere/x.mp3");
    await t.store.importFile();
    const made = t.store.lists[0]!;
    expect([made.name, made.paths]).toEqual(["Road", ["/m/a.mp3", "/elsewhere/x.mp3"]]);
    expect(t.toasts.items.at(-1)!.text).toBe("2곡을 가져왔어요 · 찾지 못한 1곡은 뺐어요");
    expect(t.log).toContain(`open ${made.id}`);

    await t.store.exportFile("Road", library);
    expect(t.files.get("/lists/out.m3u8")).toBe("#EXTM3U\r\n#PLAYLIST:Road\r\n#EXTINF:10,A\r\n../m/a.mp3\r\n");
    expect(t.toasts.items.at(-1)!.text).toBe("1곡을 내보냈어요");
  });

  // A file of a million entries: before, every path went to the backend in one question and
  // the page parsed, keyed and checked all of them at once.
  it("imports a huge file's first entries in bounded checks and says it was cut", async () => {
    const million = (head: string) => {
      const lines = ["#EXTM3U", head];
      for (let i = 0; i < 1_000_000; i++) lines.push(`/gone/${i}.mp3`);
      return `${lines.join("\n")}\n/late/x.mp3\n`;
    };
    const cases = [
      { name: "one song first", head: "/here/a.mp3", paths: ["/here/a.mp3"], toast: "1곡을 가져왔어요 · 찾지 못한 19999곡은 뺐어요 · 앞의 20000개 항목만 읽었어요" },
      { name: "nothing there", head: "/gone/head.mp3", paths: null, toast: "이 파일에서 들을 수 있는 노래를 찾지 못했어요 · 앞의 20000개 항목만 읽었어요" },
    ];
    for (const c of cases) {
      const asked: number[] = [];
      const t = setup({}, [], {
        pathsExist: async (paths) => (asked.push(paths.length), paths.map((p) => p === "/here/a.mp3" || p === "/late/x.mp3")),
      });
      await t.store.load();
      t.files.set("/lists/road.m3u", million(c.head));
      await t.store.importFile();
      expect(Math.max(...asked), c.name).toBeLessThanOrEqual(2_000);
      expect(asked.reduce((a, b) => a + b, 0), c.name).toBe(IMPORT_MAX_ENTRIES);
      expect(t.store.lists[0]?.paths ?? null, c.name).toEqual(c.paths);
      expect(t.toasts.items.at(-1)!.text.replaceAll(/[,\u202f\u00a0]/g, ""), c.name).toBe(c.toast);
    }
  });

  it("exports a name typed without its extension as an .m3u8 file, and the rest as typed", async () => {
    const cases: Array<[string, string]> = [["/lists/Road", "/lists/Road.m3u8"], ["/lists/Road.M3U", "/lists/Road.M3U"], ["/lists/v1.2", "/lists/v1.2.m3u8"]];
    for (const [typed, written] of cases) {
      const t = setup({}, [], { saveDialog: async () => typed });
      await t.store.load();
      await t.store.exportFile("Road", []);
      expect([...t.files.keys()]).toEqual([written]);
    }
  });

  it("shows the backend's refusal of an import and creates nothing", async () => {
    const t = setup({}, [], { openDialog: async () => "/lists/notes.txt" });
    await t.store.load();
    await t.store.importFile();
    expect([t.store.lists.length, t.toasts.items.at(-1)!.text]).toEqual([0, "재생 목록 파일(.m3u, .m3u8, .pls, .aimppl4)이 아니에요"]);
  });

  it("reorders by the given ids and saves nothing when the order stays", async () => {
    const lists = ["A", "B", "C"].map((name, i) => ({ id: `p${i}`, name, created: i, updated: i, paths: [] }));
    const t = setup({ playlists: lists });
    await t.store.load();
    t.store.reorder(["p0", "p1", "p2"]);
    t.store.reorderShown(["p2", "p1", "p0"], "p0", "p2", false);
    expect(names(t.store.lists)).toEqual(["A", "C", "B"]);
    await flush();
    expect(t.log.filter((l) => l.startsWith("save")).length).toBe(1);
  });
});
