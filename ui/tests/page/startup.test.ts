import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { fakeCalls, marks, probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";
import type { W } from "./playerPage";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

// The player's engine requests run beside start-up; these tests follow start-up's own commands.
// The frame's own list loads on mounting are not start-up's.
const FRAME_LOADS = new Set(["history_list", "podcast_list", "radio_stations", "live_channels"]);
// Nor are the trackers' own: the media overlay's first text and the running podcast downloads.
const TRACKER_CALLS = new Set(["media_session_set", "podcast_downloads"]);
const startupCalls = async (page: import("playwright-core").Page) =>
  (await fakeCalls(page)).filter((name) => !name.startsWith("mpv_") && !FRAME_LOADS.has(name) && !TRACKER_CALLS.has(name));

type Fake = { __fake: { release(cmd: string, v?: unknown): void; listening(e: string): number; ops: string[] } };

// Until start-up has asked the bridge for `command`, whose answer is held.
const untilAsked = (page: import("playwright-core").Page, command: string) =>
  page.waitForFunction(
    (name) => (window as unknown as { __fake: { pendingNames(): string[] } }).__fake.pendingNames().includes(name),
    command,
  );

// The page started with these settings and the answer to `command` held, once it is asked.
async function openHolding(settings: Record<string, unknown>, command: string) {
  const open = await harness.open({ bridge: shellBridge(settings, { hold: [command] }) });
  await open.page.goto(harness.server.url);
  await untilAsked(open.page, command);
  return open;
}

describe("start-up", () => {
  it("reveals the window only after the settings, the launch files and the first screen, then connects the rest", async () => {
    const open = await harness.open({ bridge: shellBridge({}, { hold: ["settings_get", "app_launch_args"] }) });
    const { page } = open;
    await page.goto(harness.server.url);
    await page.waitForFunction(() => (window as unknown as Fake).__fake && performance.now() > 0);
    await page.waitForFunction(() => document.querySelector(".boot") !== null);
    // The launch files decide the first screen, so they are asked beside the settings; a second
    // launch's files and action have their listeners before that answer releases them.
    await untilAsked(page, "app_launch_args");
    expect(await startupCalls(page)).toEqual(["settings_get", "app_launch_args"]);
    const listening = (events: string[]) =>
      page.evaluate((names) => names.map((e) => (window as unknown as Fake).__fake.listening(e)), events);
    expect(await listening(["open-files", "launch-action"])).toEqual([1, 1]);
    expect(await page.locator(".frame").count()).toBe(0);

    await page.evaluate(() => (window as unknown as Fake).__fake.release("settings_get"));
    await page.waitForFunction(() => (window as unknown as { __quen?: { settings?: unknown } }).__quen?.settings);
    expect(await startupCalls(page)).toEqual(["settings_get", "app_launch_args"]);
    expect(await marks(page)).toEqual([]);

    await page.evaluate(() => (window as unknown as Fake).__fake.release("app_launch_args"));
    await waitForMark(page, "quen:ready");
    expect(await listening(["drag-drop", "drag-over", "drag-leave"])).toEqual([1, 1, 1]);
    expect(await startupCalls(page)).toEqual(["settings_get", "app_launch_args", "window_reveal", "app_launch_action"]);
    expect((await fakeCalls(page)).filter((name) => name === "media_session_set")).toHaveLength(1);
    expect(await marks(page)).toEqual(["quen:home", "quen:shown", "quen:launch-args", "quen:ready"]);
    await expect.poll(() => page.evaluate(() => document.fonts.check("1em Pretendard"))).toBe(true);
    // The revealed screen's own texts had their font from the one interface piece.
    const font = await page.evaluate(() => {
      const [home, shown] = ["quen:home", "quen:shown"].map((n) => performance.getEntriesByName(n)[0] as PerformanceMark);
      return {
        loaded: shown!.detail.fontLoaded,
        waited: shown!.startTime - home!.startTime,
        files: performance
          .getEntriesByType("resource")
          .filter((e) => e.name.endsWith(".woff2"))
          .map((e) => e.name.replace(/.*\//, "")),
      };
    });
    // unless the font took longer than the reveal waits for it, as on a loaded machine
    expect(font.loaded || font.waited >= 295, JSON.stringify(font)).toBe(true);
    expect(font.files).toEqual(["PretendardVariable.interface.woff2"]);
    expect(await page.evaluate(() => Object.keys((window as unknown as { __quen: object }).__quen))).toEqual(
      expect.arrayContaining(["nav", "settings"]),
    );
    expect(open.violations).toEqual([]);
    expect(open.errors).toEqual([]);
  });

  it("fetches only its first file before the reveal, and the other features before the launch files", async () => {
    const open = await openHolding({ startMode: "home" }, "app_launch_action");
    const { page } = open;
    const scripts = await page.evaluate(() => {
      const shown = performance.getEntriesByName("quen:shown")[0]!.startTime;
      return performance
        .getEntriesByType("resource")
        .filter((e) => e.name.endsWith(".js"))
        .map((e) => ({ file: e.name.replace(/.*\//, ""), early: e.startTime < shown }));
    });
    // The player's actions and keys, the music library, menus and dialogs come after the reveal.
    const later = /^(laterFeatures|actions\.svelte|keys|subtitles\.svelte|queue\.svelte|playlists\.svelte|ContextMenu|DialogHost)-/;
    expect(scripts.filter((s) => s.early && later.test(s.file))).toEqual([]);
    expect(scripts.filter((s) => s.file.startsWith("laterFeatures-"))).toEqual([{ file: expect.any(String), early: false }]);
    // Their inspection entries are on the handle by then, beside the first screen's.
    expect(await page.evaluate(() => Object.keys((window as unknown as { __quen: object }).__quen))).toEqual(
      expect.arrayContaining(["nav", "hub", "player", "music", "playlists", "queue", "musicUi", "updater"]),
    );
    expect(open.errors).toEqual([]);
  });

  it("has the player's keys when the player is the first screen, before the window shows", async () => {
    const open = await openHolding({ startMode: "player" }, "window_reveal");
    const { page } = open;
    expect(await page.locator(".player").count()).toBe(1);
    await probe(page);
    await page.evaluate(() => {
      const w = window as unknown as W & { __acts: string[] };
      w.__acts = [];
      (w.__player.playerActions as Record<string, unknown>).togglePause = () => void w.__acts.push("togglePause");
      (document.activeElement as HTMLElement | null)?.blur();
    });
    await page.keyboard.press("Space");
    expect(await page.evaluate(() => (window as unknown as { __acts: string[] }).__acts)).toEqual(["togglePause"]);
    expect(open.errors).toEqual([]);
  });

  it.each([
    [["/media/a.mp4"], 1],
    [["/media/a.flac"], 0],
    [[], 0],
  ] as const)("with launch files %j shows the player first: %i", async (files, players) => {
    const open = await harness.open({
      bridge: shellBridge({ startMode: "home" }, { hold: ["window_reveal"], answers: { app_launch_args: [...files] } }),
    });
    await open.page.goto(harness.server.url);
    await untilAsked(open.page, "window_reveal");
    // What the window shows first: a video's player, not the start screen flashing before it.
    expect(await open.page.locator(".player").count()).toBe(players);
    expect(await open.page.locator("main.card").getAttribute("data-view")).toBe("home");
    expect(open.errors).toEqual([]);
  });

  it("is built of ASCII scripts, which WebKit keeps and parses as 8-bit text", () => {
    const assets = join(inject("dist"), "assets");
    const scripts = readdirSync(assets).filter((name) => name.endsWith(".js"));
    expect(scripts.length).toBeGreaterThan(0);
    const wide = scripts.filter((name) => /[^\x00-\x7f]/.test(readFileSync(join(assets, name), "latin1")));
    expect(wide).toEqual([]);
  });

  it("shows the window through the shell when the reveal command fails", async () => {
    const open = await harness.open({
      bridge: shellBridge({}, { answers: { window_reveal: { error: "window_reveal is not available yet" } } }),
    });
    await open.page.goto(harness.server.url);
    await waitForMark(open.page, "quen:ready");
    expect(await open.page.evaluate(() => (window as unknown as Fake).__fake.ops)).toContain("window.show");
    expect(await marks(open.page)).toContain("quen:shown");
  });

  it("starts from defaults when the settings cannot be read, and asks the backend for the language", async () => {
    const open = await harness.open({
      bridge: { answers: { window_reveal: null, app_launch_args: [], app_launch_action: null, i18n_resolve: "en" } },
    });
    await open.page.goto(harness.server.url);
    await waitForMark(open.page, "quen:ready");
    const calls = await startupCalls(open.page);
    expect(calls.slice(0, 4)).toEqual(["settings_get", "app_launch_args", "i18n_resolve", "window_reveal"]);
    expect(await open.page.evaluate(() => document.documentElement.lang)).toBe("en-US");
    // startMode "ask": the welcome screen stands in for the frame.
    expect(await open.page.locator(".frame").count()).toBe(0);
    expect(open.errors).toEqual([expect.stringContaining("settings load failed")]);
  });

  it.each([
    ["music", "music"],
    ["radio", "radio"],
    ["tv", "live"],
    ["home", "home"],
  ])("startMode %s opens the %s screen", async (startMode, view) => {
    const open = await harness.open({ bridge: shellBridge({ startMode }) });
    await open.page.goto(harness.server.url);
    await waitForMark(open.page, "quen:shown");
    expect(await open.page.locator("main.card").getAttribute("data-view")).toBe(view);
  });

  it("sends no command outside the shell and shows the first screen from defaults", async () => {
    const open = await harness.open({ bridge: null, languages: "ja-JP" });
    await open.page.goto(harness.server.url);
    await waitForMark(open.page, "quen:home");
    expect(await marks(open.page)).toEqual(["quen:home"]);
    expect(await open.page.evaluate(() => "__QUEN__" in window)).toBe(false);
    // Defaults: the welcome screen, in the browser's own language.
    expect(await open.page.evaluate(() => document.documentElement.lang)).toBe("ja-JP");
    expect(open.violations).toEqual([]);
    expect(open.errors).toEqual([]);
    await open.shot("outside-shell");
  });

  it("refuses an inline style attribute, so the policy is really in force", async () => {
    const open = await harness.open({ bridge: shellBridge() });
    await open.page.goto(harness.server.url);
    await waitForMark(open.page, "quen:ready");
    await open.page.evaluate(() => {
      const div = document.createElement("div");
      div.setAttribute("style", "color: red");
      document.body.append(div);
    });
    await expect.poll(() => open.violations.length).toBeGreaterThan(0);
    expect(open.violations[0]).toMatch(/style-src/);
  });
});

describe("the font wait", () => {
  // Requests for font slices made while the settings are held, before any screen renders.
  async function slicesBeforeFirstScreen(storage?: Record<string, string>): Promise<number> {
    const open = await harness.open({ bridge: shellBridge({}, { hold: ["settings_get"] }), storage });
    const slices: string[] = [];
    open.page.on("request", (request) => {
      if (request.url().endsWith(".woff2")) slices.push(request.url());
    });
    await open.page.goto(harness.server.url);
    await open.page.waitForFunction(() => document.querySelector(".boot") !== null);
    // The preloaded piece first (a loaded machine may ask for it late), then time for others.
    await expect.poll(() => slices.length, { timeout: 20_000 }).toBeGreaterThan(0);
    await open.page.waitForTimeout(300);
    const early = slices.length;
    await open.page.evaluate(() => (window as unknown as Fake).__fake.release("settings_get"));
    await waitForMark(open.page, "quen:shown");
    return early;
  }

  it("fetches the slices of the last first screen's characters before its own first screen", async () => {
    const first = await harness.open({ bridge: shellBridge() });
    await first.page.goto(harness.server.url);
    await waitForMark(first.page, "quen:shown");
    const chars = await first.page.evaluate(() => localStorage.getItem("quen.firstScreenChars") ?? "");
    expect(chars).toMatch(/[가-힣]/);
    expect(new Set(chars).size).toBe(chars.length);
    // Without them only the preloaded interface piece comes early, and the page's own texts need
    // nothing else; characters of a title outside it bring their slices early too.
    expect(await slicesBeforeFirstScreen()).toBe(1);
    expect(await slicesBeforeFirstScreen({ "quen.firstScreenChars": chars })).toBe(1);
    expect(await slicesBeforeFirstScreen({ "quen.firstScreenChars": `${chars}뷁햏` })).toBeGreaterThan(1);
  });

  it("reveals 300 ms after the first screen when the font never arrives", async () => {
    const open = await harness.open({ bridge: shellBridge() });
    await open.context.route("**/PretendardVariable.*.woff2", () => {});
    // The pending font holds the load event back, so only wait for the document to arrive.
    await open.page.goto(harness.server.url, { waitUntil: "commit" });
    await waitForMark(open.page, "quen:shown");
    const [home, shown] = await open.page.evaluate(() =>
      ["quen:home", "quen:shown"].map((n) => performance.getEntriesByName(n)[0]!.startTime),
    );
    expect(shown! - home!).toBeGreaterThanOrEqual(295);
    // far below the font's own wait; a loaded machine runs the timer late
    expect(shown! - home!).toBeLessThan(1500);
  });
});
