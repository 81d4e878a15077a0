import { describe, expect, it } from "vitest";
import { Nav, Sidebar } from "./nav.svelte";

describe("navigation", () => {
  it("closes the player on going elsewhere and returns to the screen it was opened from", () => {
    const nav = new Nav();
    nav.go("music");
    nav.openPlayer();
    expect(nav.playerOpen).toBe(true);
    nav.openPlayer();
    nav.closePlayer();
    expect(nav.view).toBe("music");
    expect(nav.playerOpen).toBe(false);
    nav.openPlayer();
    nav.go("radio");
    expect(nav.playerOpen).toBe(false);
  });

  it("keeps the player open in the player-only mode", () => {
    const nav = new Nav();
    nav.go("launcher");
    expect(nav.playerOpen).toBe(true);
    expect(nav.playerOnly).toBe(true);
    nav.closePlayer();
    expect(nav.view).toBe("launcher");
    expect(nav.playerOpen).toBe(true);
    nav.go("home");
    expect(nav.playerOnly).toBe(false);
  });
});

describe("sidebar folding", () => {
  it("folds below 900 px whatever the choice, and unfolds there only for the moment", () => {
    const sidebar = new Sidebar(false);
    sidebar.setWidth(899);
    expect(sidebar.collapsed).toBe(true);
    sidebar.toggle();
    expect(sidebar.collapsed).toBe(false);
    expect(sidebar.pref).toBe(false);
    sidebar.setWidth(850);
    expect(sidebar.collapsed).toBe(false);
    sidebar.setWidth(900);
    expect(sidebar.collapsed).toBe(false);
    sidebar.setWidth(899);
    expect(sidebar.collapsed).toBe(true);
  });
});
