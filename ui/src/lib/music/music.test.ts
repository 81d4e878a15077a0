import { describe, expect, it, vi } from "vitest";
import type { MusicLibrary, MusicScanProgress } from "../api/types";
import { song } from "./testing";
import { MusicStore, type MusicBackend } from "./music.svelte";

function setup(index: string[], folders: string[] = [], inShell = true) {
  const log: string[] = [];
  let clock = 1_000_000;
  let onScan: ((p: MusicScanProgress) => void) | null = null;
  let releaseScan: ((v: MusicLibrary | Error) => void) | null = null;
  const state = { folders: [...folders] };
  const lib = (paths: string[]): MusicLibrary => ({ songs: paths.map((p) => song(p)), folders: [], scannedAt: 0 });
  const deps: MusicBackend = {
    inShell,
    library: async () => (log.push("library"), lib(index)),
    defaultFolder: async () => (log.push("defaultFolder"), "/home/u/Music"),
    scan: (f) => {
      log.push(`scan ${f.join(",")}`);
      return new Promise((resolve, reject) => {
        releaseScan = (v) => (v instanceof Error ? reject(v) : resolve(v));
      });
    },
    onScan: async (handler) => {
      onScan = handler;
      return () => {};
    },
    folders: () => state.folders,
    setFolders: async (f) => {
      log.push(`folders ${f.join(",")}`);
      state.folders = f;
    },
    now: () => clock,
  };
  const store = new MusicStore(deps);
  return {
    store,
    log,
    state,
    lib,
    emit: (p: MusicScanProgress) => onScan?.(p),
    finishScan: (v: MusicLibrary | Error) => releaseScan?.(v),
    advance: (ms: number) => (clock += ms),
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("music store", () => {
  it("keeps no songs and starts no scan without folders", async () => {
    const t = setup(["/m/a.mp3"]);
    await t.store.load();
    expect([t.store.songs.length, t.store.status, t.store.defaultFolder]).toEqual([0, "ready", "/home/u/Music"]);
    expect(t.log).toEqual(["library", "defaultFolder"]);
  });

  it("shows the folder's snapshot songs, scans with progress, and rescans only after a minute", async () => {
    const t = setup(["/m/a.mp3", "/other/b.mp3"], ["/m"]);
    await t.store.load();
    expect(t.store.songs.map((s) => s.path)).toEqual(["/m/a.mp3"]);
    await tick();
    expect(t.store.scanning).toBe(true);
    t.emit({ stage: "read", done: 1, total: 3 });
    expect(t.store.progress).toEqual({ stage: "read", done: 1, total: 3 });
    t.emit({ stage: "done", done: 3, total: 3 });
    expect(t.store.progress).toBeNull();
    t.finishScan(t.lib(["/m/a.mp3", "/m/c.mp3", "/x/d.mp3"]));
    await tick();
    expect([t.store.scanning, t.store.songs.length, t.store.lib.albums.length]).toEqual([false, 2, 1]);
    await t.store.load();
    expect(t.log.filter((l) => l.startsWith("scan"))).toEqual(["scan /m"]);
    t.advance(60_001);
    await t.store.load();
    expect(t.log.filter((l) => l.startsWith("scan"))).toEqual(["scan /m", "scan /m"]);
  });

  it("keeps the good list on a failed scan, and scans again on the next load", async () => {
    const t = setup(["/m/a.mp3"], ["/m"]);
    await t.store.load();
    await tick();
    t.finishScan(new Error("disk gone"));
    await tick();
    expect([t.store.status, t.store.songs.length, t.store.scanning]).toEqual(["ready", 1, false]);
    await t.store.load();
    expect(t.log.filter((l) => l.startsWith("scan")).length).toBe(2);
  });

  it("adds a folder differing only in case on POSIX paths, and not the same folder twice", async () => {
    const t = setup([], ["/m"]);
    await t.store.addFolder("/m");
    expect(t.log.filter((l) => l.startsWith("folders"))).toEqual([]);
    const added = t.store.addFolder("/M");
    await tick();
    expect(t.log).toContain("folders /m,/M");
    t.finishScan(t.lib([]));
    await added;
  });

  it("shares one running scan, ignores a folder differing only in case, and filters at once on remove", async () => {
    const t = setup([], ["/m", "/n"]);
    const a = t.store.rescan();
    const b = t.store.rescan();
    expect(a).toBe(b);
    await tick();
    t.finishScan(t.lib(["/m/a.mp3", "/n/b.mp3"]));
    await a;
    vi.stubGlobal("window", { __QUEN__: { paths: "win" } });
    await t.store.addFolder("/M");
    vi.unstubAllGlobals();
    expect(t.log.filter((l) => l.startsWith("folders"))).toEqual([]);
    await t.store.removeFolder("/n");
    expect(t.store.songs.map((s) => s.path)).toEqual(["/m/a.mp3"]);
    expect(t.log).toContain("folders /m");
  });

  it("is ready and empty outside the shell", async () => {
    const t = setup(["/m/a.mp3"], ["/m"], false);
    await t.store.load();
    await t.store.rescan();
    expect([t.store.status, t.store.songs.length, t.log]).toEqual(["ready", 0, []]);
  });
});
