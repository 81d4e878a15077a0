import { describe, expect, it } from "vitest";
import { artSizeOf, MUSIC_UI_KEY, MusicUi, panelWidthOf, type UiStorage } from "./musicUi.svelte";

function memory(initial?: unknown): UiStorage & { data: Map<string, string> } {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(MUSIC_UI_KEY, typeof initial === "string" ? initial : JSON.stringify(initial));
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
}

describe("musicUi", () => {
  it.each([
    [undefined, 300],
    [-5, 0],
    [0, 0],
    [50, 96],
    [1000, 300],
    [150.4, 150],
    ["200", 300],
  ])("artSizeOf(%j) is %d", (value, want) => expect(artSizeOf(value)).toBe(want));

  it.each([
    [undefined, 360],
    [900, 480],
    [100, 280],
    [300.6, 301],
  ])("panelWidthOf(%j) is %d", (value, want) => expect(panelWidthOf(value)).toBe(want));

  it("falls back to the stored sort's default direction, and to defaults for unreadable storage", () => {
    expect(new MusicUi(memory({ albumSort: "added", albumDir: "up" })).albumDir).toBe("desc");
    expect(new MusicUi(memory({ albumSort: "title", albumDir: "sideways" })).albumDir).toBe("asc");
    const broken = new MusicUi(memory("{not json"));
    expect([broken.tab, broken.nowMode, broken.panelOpen, broken.playlistSort, broken.artSize]).toEqual(["albums", "side", true, "updated", 300]);
  });

  it("pushes one page for the same album twice, three for album, artist, album", () => {
    const ui = new MusicUi(memory());
    ui.openAlbum("a");
    ui.openAlbum("a");
    expect(ui.stack.length).toBe(1);
    ui.openArtist("x");
    ui.openAlbum("a");
    expect(ui.stack.length).toBe(3);
    ui.back();
    expect(ui.page).toEqual({ kind: "artist", key: "x" });
    ui.setTab("songs");
    expect(ui.stack).toEqual([]);
  });

  it("stores the lasting fields, keeps drags in memory, and opens the panel or popover for showNow", () => {
    const storage = memory();
    const ui = new MusicUi(storage);
    ui.setArtSize(150, false);
    expect(storage.data.get(MUSIC_UI_KEY)).toBeUndefined();
    ui.setPanelOpen(false);
    ui.showNow("lyrics");
    expect([ui.panel, ui.panelOpen, ui.popOpen]).toEqual(["lyrics", true, false]);
    ui.setNowMode("top");
    ui.showNow("next");
    expect(ui.popOpen).toBe(true);
    ui.setNowMode("side");
    expect(ui.popOpen).toBe(false);
    ui.query = "q";
    ui.flipDir();
    const again = new MusicUi(storage);
    expect([again.artSize, again.nowMode, again.albumDir, again.query]).toEqual([150, "side", "asc", ""]);
  });
});
