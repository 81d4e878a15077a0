import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

type Page = import("playwright-core").Page;

// Plugs recording stand-ins into the start-up and frame hooks, as later features will.
async function recordHooks(page: Page, drop?: { takes: boolean }) {
  await probe(page);
  await page.evaluate((drop) => {
    const w = window as unknown as { __probe: { hooks: Record<string, unknown> }; __seen: unknown[] };
    w.__seen = [];
    const seen = (entry: unknown) => w.__seen.push(entry);
    Object.assign(w.__probe.hooks, {
      openFiles: async (paths: string[]) => seen(["open", paths]),
      runLaunchAction: async (action: unknown) => seen(["action", action]),
      autoplayStart: async (mode: string) => seen(["autoplay", mode]),
    });
    if (drop)
      w.__probe.hooks.musicDropTarget = () => ({
        over: (p: unknown) => seen(["over", p]),
        drop: (paths: string[]) => (seen(["offered", paths]), drop.takes),
        clear: () => seen(["clear"]),
      });
  }, drop);
}

const seen = (page: Page) => page.evaluate(() => (window as unknown as { __seen: unknown[] }).__seen);
const release = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as { __fake: { release(c: string): void } }).__fake.release(c), cmd);
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(
    ([e, p]) => (window as unknown as { __fake: { emit(e: unknown, p: unknown): void } }).__fake.emit(e, p),
    [event, payload] as const,
  );

async function heldStart(settings: Record<string, unknown>, files: string[], action: unknown) {
  const open = await harness.open({
    bridge: shellBridge(settings, { hold: ["window_reveal"], answers: { app_launch_args: files, app_launch_action: action } }),
  });
  await open.page.goto(harness.server.url);
  await open.page.waitForFunction(() =>
    (window as unknown as { __fake: { pendingNames(): string[] } }).__fake.pendingNames().includes("window_reveal"),
  );
  await recordHooks(open.page);
  await release(open.page, "window_reveal");
  await waitForMark(open.page, "quen:ready");
  return open;
}

describe("launch files and actions", () => {
  it("opens the launch files first, then runs the launch action, and skips autoplay", async () => {
    const { page } = await heldStart({ startMode: "tv" }, ["/media/a.mp4"], { kind: "view", view: "music" });
    expect(await seen(page)).toEqual([
      ["open", ["/media/a.mp4"]],
      ["action", { kind: "view", view: "music" }],
    ]);
  });

  it.each([
    ["tv", [], [["autoplay", "tv"]]],
    ["radio", [], [["autoplay", "radio"]]],
    ["tv", ["/media/a.mp4"], [["open", ["/media/a.mp4"]]]],
    ["music", [], []],
  ] as const)("startMode %s with launch files %j", async (startMode, files, expected) => {
    const { page } = await heldStart({ startMode }, [...files], null);
    await expect.poll(() => seen(page)).toEqual(expected);
  });

  it("hands a second launch's files and actions over as they arrive", async () => {
    const { page } = await heldStart({ startMode: "home" }, [], null);
    await emit(page, "open-files", ["/media/b.mkv"]);
    await emit(page, "launch-action", { kind: "openDialog" });
    expect(await seen(page)).toEqual([
      ["open", ["/media/b.mkv"]],
      ["action", { kind: "openDialog" }],
    ]);
  });

  it("tells in one notice which named files are not there", async () => {
    const { page } = await heldStart({ startMode: "home" }, [], null);
    await emit(page, "launch-missing", ["/media/gone.mp4", "/media/also gone.mkv"]);
    await expect.poll(async () => (await page.locator(".toast").allTextContents()).map((text) => text.trim())).toEqual([
      "파일을 찾을 수 없어요 · gone.mp4, also gone.mkv",
    ]);
  });
});

describe("dropping files on the window", () => {
  it.each([
    [true, [["over", { x: 5, y: 6 }], ["offered", ["/m/a.flac"]], ["clear"]]],
    [false, [["over", { x: 5, y: 6 }], ["offered", ["/m/a.flac"]], ["open", ["/m/a.flac"]], ["clear"]]],
  ])("on the music screen offers the drop to a playlist first (taken: %s)", async (takes, expected) => {
    const { page } = await harness.open({ bridge: shellBridge({ startMode: "music" }) }).then(async (open) => {
      await open.page.goto(harness.server.url);
      await waitForMark(open.page, "quen:ready");
      return open;
    });
    await recordHooks(page, { takes });
    await emit(page, "drag-over", { position: { x: 5, y: 6 } });
    await emit(page, "drag-drop", { paths: ["/m/a.flac"], position: { x: 5, y: 6 } });
    await emit(page, "drag-leave", {});
    expect(await seen(page)).toEqual(expected);
  });

  it("opens a drop anywhere else and ignores the entering event", async () => {
    const open = await harness.open({ bridge: shellBridge({ startMode: "home" }) });
    await open.page.goto(harness.server.url);
    await waitForMark(open.page, "quen:ready");
    await recordHooks(open.page, { takes: true });
    await emit(open.page, "drag-enter", { paths: ["/v/a.mp4"], position: { x: 1, y: 1 } });
    await emit(open.page, "drag-over", { position: { x: 1, y: 1 } });
    await emit(open.page, "drag-drop", { paths: ["/v/a.mp4"], position: { x: 1, y: 1 } });
    expect(await seen(open.page)).toEqual([["open", ["/v/a.mp4"]]]);
  });
});
