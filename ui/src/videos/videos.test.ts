import { describe, expect, it } from "vitest";
import type { HistoryEntry, LibraryFile } from "../lib/api/types";
import { watchStatus } from "../lib/player/folder.svelte";
import { cardLine } from "./card";
import { continueBar, currentFolder, FolderList, shownEntries } from "./videos.svelte";

const file = (name: string, extra: Partial<LibraryFile> = {}): LibraryFile => ({
  path: `/v/${name}`,
  name,
  size: 100,
  modified: 0,
  kind: "video",
  ...extra,
});
const EPS = [file("Ep 10.mkv"), file("Ep 2.mkv"), file("Ep 1.mkv")];
const seen = (position: number, duration: number, updatedAt: number) => watchStatus({ position, duration, updatedAt });

describe("continue bar", () => {
  it.each([
    ["Ep 2 watched last to the end", { "Ep 1.mkv": seen(600, 600, 1), "Ep 2.mkv": seen(600, 600, 2) }, "next Ep 10.mkv 0 2/3"],
    ["Ep 2 stopped halfway", { "Ep 1.mkv": seen(600, 600, 1), "Ep 2.mkv": seen(300, 600, 2) }, "resume Ep 2.mkv 300 1/3"],
    ["Ep 10 watched last and done", { "Ep 2.mkv": seen(10, 600, 1), "Ep 10.mkv": seen(590, 600, 2) }, "none"],
    ["nothing watched", {}, "none"],
  ])("%s", (_name, watched, want) => {
    const watch = new Map(Object.entries(watched).map(([name, s]) => [`/v/${name}`, s]));
    const bar = continueBar(EPS, watch);
    expect(bar ? `${bar.kind} ${bar.entry.name} ${bar.position} ${bar.done}/${bar.total}` : "none").toBe(want);
  });
});

describe("folder list", () => {
  it("sorts by name naturally, by size and date larger and newer first, keeping ties in scan order", () => {
    const list = [
      file("b 10", { size: 5, modified: 3 }),
      file("B 2", { size: 9, modified: 3 }),
      file("a", { size: 5, modified: 9 }),
    ];
    expect(shownEntries(list, "", "name").map((e) => e.name)).toEqual(["a", "B 2", "b 10"]);
    expect(shownEntries(list, "", "size").map((e) => e.name)).toEqual(["B 2", "b 10", "a"]);
    expect(shownEntries(list, "", "modified").map((e) => e.name)).toEqual(["a", "b 10", "B 2"]);
    expect(shownEntries(list, "b 1", "name").map((e) => e.name)).toEqual(["b 10"]);
    expect(currentFolder(["/a", "/b"], "/b")).toBe("/b");
    expect(currentFolder(["/a", "/b"], "/gone")).toBe("/a");
    expect(currentFolder([], "/gone")).toBeNull();
  });

  it("shows B when A's listing arrives after B's, and drops a lookup for an older listing", async () => {
    const scans = new Map<string, (v: unknown) => void>();
    const lookups: Array<(v: Array<HistoryEntry | null>) => void> = [];
    const list = new FolderList({
      inShell: true,
      scan: (folder) => new Promise((r) => scans.set(folder, r)),
      lookup: () => new Promise((r) => lookups.push(r)),
    });
    const a = list.load("/A");
    const b = list.load("/B");
    scans.get("/B")!([file("b.mkv")]);
    await b;
    scans.get("/A")!([file("a.mkv")]);
    await a;
    expect(list.entries.map((e) => e.name)).toEqual(["b.mkv"]);
    const old = list.lookup();
    const again = list.load("/A");
    expect(list.status).toBe("loading");
    scans.get("/A")!([file("a.mkv")]);
    await again;
    lookups[0]!([{ position: 50, duration: 100, updatedAt: 1 } as HistoryEntry]);
    await old;
    expect(list.watch).toBeNull();
  });

  it("the bar follows the place the player saves while the video plays on", async () => {
    const list = new FolderList({
      inShell: true,
      scan: async () => EPS,
      lookup: async () => [null, { position: 59, duration: 600, updatedAt: 5 } as HistoryEntry, null],
    });
    await list.load("/v");
    await list.lookup();
    expect(continueBar(list.entries, list.watch!)?.position).toBe(59);
    list.note({ url: "/v/Ep 2.mkv", position: 200, duration: 600, at: 9 });
    expect(continueBar(list.entries, list.watch!)).toMatchObject({ kind: "resume", position: 200 });
    list.note({ url: "/v/Ep 2.mkv", position: 600, duration: 600, at: 10 });
    expect(continueBar(list.entries, list.watch!)).toMatchObject({ kind: "next", entry: { name: "Ep 10.mkv" } });
    // Another folder's video changes nothing here.
    const before = list.watch;
    list.note({ url: "/w/Other.mkv", position: 30, duration: 600, at: 11 });
    expect(list.watch).toBe(before);
  });

  it("a failed folder shows the error and keeps no cache; outside the shell every folder fails", async () => {
    let fail = true;
    const list = new FolderList({
      inShell: true,
      scan: async () => {
        if (fail) throw "folder gone";
        return [file("x.mkv")];
      },
      lookup: async () => [],
    });
    await list.load("/A");
    expect(list.status).toBe("error");
    fail = false;
    await list.load("/A");
    expect(list.entries).toHaveLength(1);
    const outside = new FolderList({ inShell: false, scan: async () => [], lookup: async () => [] });
    await outside.load("/A");
    expect(outside.status).toBe("error");
  });
});

describe("card line", () => {
  it.each([
    [{ position: 0, duration: 0, source: "폴더" }, "폴더"],
    [{ position: 95, duration: 100 }, "다 봤어요"],
    [{ position: 0, duration: 3 * 3600 + 120 }, "3시간 2분 남음"],
    [{ position: 560, duration: 600 }, "곧 끝나요"],
    // 14 s before the end of a short clip: the list marks it watched, and so does its card.
    [{ position: 226, duration: 240 }, "다 봤어요"],
  ])("%o → %s", (entry, want) => {
    expect(cardLine(entry)).toBe(want);
  });

  it("says watched exactly where the list marks the video watched", () => {
    for (const duration of [60, 240, 600, 3600])
      for (let position = 0; position <= duration; position += duration / 120) {
        const done = watchStatus({ position, duration, updatedAt: 1 }).status === "done";
        expect(cardLine({ position, duration }) === "다 봤어요", `${position}/${duration}`).toBe(done);
      }
  });
});
