import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as s from "./screens.svelte";

// Each test gets fresh hooks: the module holds the page's one set of registration points.
// The screens' registry is shared, so each test there uses screens of its own.
type HooksModule = typeof import("./hooks");
let h: HooksModule;

beforeEach(async () => {
  vi.resetModules();
  h = await import("./hooks");
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("single-owner hooks", () => {
  it("refuse a second owner and keep the first", () => {
    const first = async () => {};
    h.provide("openFiles", first);
    expect(() => h.provide("openFiles", async () => {})).toThrow('hook "openFiles" is provided twice');
    expect(h.hooks.openFiles).toBe(first);
  });

  it("trackers and screens take one registration per name", async () => {
    h.registerTracker("keys", () => () => {});
    expect(() => h.registerTracker("keys", () => () => {})).toThrow("registered twice");

    const Music = (() => {}) as unknown as import("./screens.svelte").AnyComponent;
    s.registerScreen("music", () => Promise.resolve({ default: Music }));
    expect(() => s.registerScreen("music", () => Promise.resolve({ default: Music }))).toThrow(
      'screen "music" is registered twice',
    );
    expect(s.screens.music.component).toBeNull();
    await expect(s.screens.music.load()).resolves.toBe(Music);
    expect(s.screens.music.component).toBe(Music);
  });
});

describe("screens", () => {
  it("load once, and retry after a failed load", async () => {
    let calls = 0;
    const Radio = (() => {}) as unknown as import("./screens.svelte").AnyComponent;
    s.registerScreen("radio", () => {
      calls += 1;
      return calls === 1 ? Promise.reject(new Error("offline")) : Promise.resolve({ default: Radio });
    });
    await expect(s.screens.radio.load()).rejects.toThrow("offline");
    expect(s.screens.radio.component).toBeNull();
    const [a, b] = await Promise.all([s.screens.radio.load(), s.screens.radio.load()]);
    expect([a, b, calls]).toEqual([Radio, Radio, 2]);
  });

  it("an unregistered screen loads the empty placeholder", async () => {
    await expect(s.screens.podcast.load()).resolves.toBeTruthy();
  });
});

describe("contribution points", () => {
  it("run in their stated order whatever order features registered in", async () => {
    const seen: string[] = [];
    h.contribute("closeWindow", "close", async () => void seen.push("close"));
    h.contribute("closeWindow", "savePosition", async () => {
      await Promise.resolve();
      seen.push("save");
    });
    await h.runCloseWindow();
    expect(seen).toEqual(["save", "close"]);
  });

  it("a failing contribution does not stop the ones after it", async () => {
    const seen: string[] = [];
    h.contribute("closeWindow", "savePosition", () => Promise.reject(new Error("disk full")));
    h.contribute("closeWindow", "close", async () => void seen.push("close"));
    h.contribute("refresh", "hub", () => {
      throw new Error("no hub");
    });
    await h.runCloseWindow();
    expect(() => h.runRefresh("home")).not.toThrow();
    expect(seen).toEqual(["close"]);
  });

  it("refuse a second contribution under one name", () => {
    h.contribute("refresh", "hub", () => {});
    expect(() => h.contribute("refresh", "hub", () => {})).toThrow('"hub" contributes to refresh twice');
  });

  it("hand refresh the current view", () => {
    const views: string[] = [];
    h.contribute("refresh", "hub", (view) => void views.push(view));
    h.runRefresh("podcast");
    expect(views).toEqual(["podcast"]);
  });

  it("start the frame's contributions in order and stop them in reverse", () => {
    const seen: string[] = [];
    const part = (name: string) => () => {
      seen.push(`start ${name}`);
      return () => void seen.push(`stop ${name}`);
    };
    h.contribute("shellMounted", "stationFailures", part("stations"));
    h.contribute("shellMounted", "hubLists", part("lists"));
    h.contribute("shellMounted", "viewReload", () => {
      throw new Error("broken");
    });
    h.contribute("shellMounted", "episodeProgress", part("episodes"));
    const stop = h.startShellMounted();
    stop();
    expect(seen).toEqual([
      "start lists",
      "start episodes",
      "start stations",
      "stop stations",
      "stop episodes",
      "stop lists",
    ]);
    expect(h.hasContributions("shellMounted")).toBe(true);
    expect(h.hasContributions("refresh")).toBe(false);
  });
});
