// Opening files in the built page under its CSP: launch files, drops and the open dialog.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

interface W {
  __quen: { nav: { playerOpen: boolean; view: string }; player: { url: string | null; kind: string } };
  __fake: {
    calls: Array<{ cmd: string; args: Record<string, unknown> }>;
    opCalls: Array<{ op: string; args: Record<string, unknown> }>;
    emit(event: string, payload: unknown): void;
  };
}

const ENGINE = { mpv_command: null, mpv_set: null, mpv_observe: null, mpv_command_async: 1 };

async function started(answers: Record<string, unknown>, ops: Record<string, unknown> = {}) {
  const open = await harness.open({ bridge: shellBridge({}, { answers: { ...ENGINE, ...answers }, ops }) });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  return open;
}

const loadfiles = (page: Page) =>
  page.evaluate(() =>
    (window as unknown as W).__fake.calls
      .filter((c) => c.cmd === "mpv_command" && (c.args.args as string[])[0] === "loadfile")
      .map((c) => (c.args.args as string[])[1]),
  );
const playerOpen = (page: Page) => page.evaluate(() => (window as unknown as W).__quen.nav.playerOpen);
const toastTexts = (page: Page) =>
  page.evaluate(() => [...document.querySelectorAll(".toast .text")].map((el) => el.textContent?.trim() ?? ""));

const file = (folder: string, name: string, kind = "video") => ({
  path: `${folder}/${name}`,
  name,
  kind,
  size: 1000,
  modified: 0,
});

describe("launch files", () => {
  it("a video opens the player view", async () => {
    const { page, violations, shot } = await started({ app_launch_args: ["/media/clip.mkv"] });
    await expect.poll(() => loadfiles(page)).toEqual(["/media/clip.mkv"]);
    await expect.poll(() => playerOpen(page)).toBe(true);
    await shot("open-launch-video");
    expect(violations).toEqual([]);
  });

  it("audio stays on the page", async () => {
    const { page, violations } = await started({ app_launch_args: ["/music/song.flac"] });
    await expect.poll(() => loadfiles(page)).toEqual(["/music/song.flac"]);
    expect(await playerOpen(page)).toBe(false);
    expect(await page.evaluate(() => (window as unknown as W).__quen.nav.view)).toBe("home");
    expect(violations).toEqual([]);
  });
});

describe("drops", () => {
  const emitDrop = (page: Page, paths: string[]) =>
    page.evaluate((p) => (window as unknown as W).__fake.emit("drag-drop", { paths: p, position: { x: 10, y: 10 } }), paths);

  it("a video, a subtitle and a folder together open only the first prepared item", async () => {
    const { page } = await started({ library_scan: [file("/media/show", "e1.mkv"), file("/media/show", "e2.mkv")] });
    await emitDrop(page, ["/media/a.mkv", "/media/a.srt", "/media/show"]);
    await expect.poll(() => loadfiles(page)).toEqual(["/media/a.mkv"]);
    await expect.poll(() => playerOpen(page)).toBe(true);
  });

  it("a folder continues at the half-watched episode 4 with its toast", async () => {
    const folder = "/media/series";
    const names = ["ep1.mkv", "ep2.mkv", "ep3.mkv", "ep4.mkv", "ep5.mkv"];
    const entry = (name: string, position: number, updatedAt: number) => ({
      id: name, url: `${folder}/${name}`, title: name, kind: "video", position, duration: 600, updatedAt,
    });
    const { page, shot } = await started({
      library_scan: names.map((n) => file(folder, n)),
      history_lookup: [entry("ep1.mkv", 600, 1), entry("ep2.mkv", 600, 2), entry("ep3.mkv", 600, 3), entry("ep4.mkv", 200, 4), null],
    });
    await emitDrop(page, [folder]);
    await expect.poll(() => loadfiles(page)).toEqual([`${folder}/ep4.mkv`]);
    await expect.poll(() => toastTexts(page)).toContain("ep4 · 보던 곳부터 이어서 봐요");
    await shot("open-folder-drop");
  });
});

describe("the open dialog", () => {
  it("--open-dialog opens the dialog with both filters and plays the choice", async () => {
    const { page, violations } = await started(
      { app_launch_action: { kind: "openDialog" } },
      { "dialog.open": ["/media/picked.mp4"] },
    );
    await expect.poll(() => loadfiles(page)).toEqual(["/media/picked.mp4"]);
    const dialog = await page.evaluate(() => (window as unknown as W).__fake.opCalls.filter((c) => c.op === "dialog.open"));
    expect(dialog).toHaveLength(1);
    const args = dialog[0]!.args as { multiple: boolean; title: string; filters: Array<{ name: string; extensions: string[] }> };
    expect([args.multiple, args.title]).toEqual([true, "파일 열기"]);
    expect(args.filters.map((f) => f.name)).toEqual(["영상과 음악", "모든 파일"]);
    expect(args.filters[0]!.extensions).toEqual(expect.arrayContaining(["mkv", "flac", "m3u8", "cue"]));
    expect(args.filters[1]!.extensions).toEqual(["*"]);
    expect(violations).toEqual([]);
  });
});
