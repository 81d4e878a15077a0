// The videos screen in the built page under its CSP: folders, listings, watch marks and the bar.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

interface W {
  __fake: {
    calls: Array<{ cmd: string; args: Record<string, unknown> }>;
    release(cmd: string, value?: unknown, index?: number): void;
    pendingNames(): string[];
  };
  __quen: { nav: { go(view: string): void }; player: Record<string, unknown> & { paused: boolean } };
}

const now = Date.now();
const file = (folder: string, name: string, extra = {}) => ({
  path: `${folder}/${name}`, name, size: 700 * 1_048_576, modified: now - 2 * 86_400_000, kind: "video", ...extra,
});
// The backend lists in natural order.
const A = ["Ep 1.mkv", "Ep 2.mkv", "Ep 10.mkv"].map((n) => file("/media/A", n));
const B = [file("/media/B", "lecture.mp4"), file("/media/B", "song.flac", { kind: "audio", size: 30 * 1_048_576 })];
const entry = (path: string, position: number, duration: number, age: number) => ({
  id: path, url: path, title: path.split("/").pop(), kind: "video", position, duration, updatedAt: now - age,
});
const HISTORY = [1, 2, 3, 4, 5].map((n) => entry(`/media/other/film ${n}.mkv`, 60 * n, 3600, n * 1000));

async function videos(width: number, answers: Record<string, unknown>, hold: string[] = []) {
  const open = await harness.open({
    width,
    height: 800,
    bridge: shellBridge(
      { folders: ["/media/A", "/media/B"] },
      { hold, answers: { history_list: HISTORY, radio_stations: [], live_channels: [], podcast_list: [], thumbnail_at: null, ...answers } },
    ),
  });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await open.page.getByRole("button", { name: "영상", exact: true }).click();
  await open.page.locator(".videos").waitFor();
  return open;
}

const names = (page: Page) => page.locator(".rows .row .name").allTextContents();
const barText = (page: Page) => page.locator(".continue").allInnerTexts();

describe("the videos screen", () => {
  it("shows B when A's listing is released after B's, and drops a lookup for an old listing", async () => {
    const { page, shot } = await videos(1280, {}, ["library_scan", "history_lookup"]);
    await page.waitForFunction(() => (window as unknown as W).__fake.pendingNames().includes("library_scan"));
    await page.getByRole("tab", { name: "B" }).click();
    await page.waitForFunction(() => (window as unknown as W).__fake.pendingNames().filter((n) => n === "library_scan").length === 2);
    expect(await page.locator(".rows .skel").count()).toBe(6);
    await page.evaluate((b) => (window as unknown as W).__fake.release("library_scan", b, 1), B);
    await page.locator(".rows .row .name").first().waitFor();
    await page.evaluate((a) => (window as unknown as W).__fake.release("library_scan", a, 0), A);
    await page.waitForTimeout(100);
    expect(await names(page)).toEqual(["lecture.mp4", "song.flac"]);
    // The lookup for this listing is still out when a refresh lists the folder again.
    await page.waitForFunction(() => (window as unknown as W).__fake.pendingNames().includes("history_lookup"));
    await page.getByRole("button", { name: "새로 고침" }).click();
    await page.evaluate((b) => (window as unknown as W).__fake.release("library_scan", b, 0), B);
    await page.waitForFunction(() => (window as unknown as W).__fake.pendingNames().filter((n) => n === "history_lookup").length >= 2);
    await page.evaluate(
      (path) => (window as unknown as W).__fake.release("history_lookup", [{ id: "x", url: path, title: "", kind: "video", position: 3600, duration: 3600, updatedAt: 5 }], 0),
      B[0]!.path,
    );
    await page.waitForTimeout(100);
    expect(await page.locator(".row.done").count()).toBe(0);
    await page.evaluate(() => {
      const fake = (window as unknown as W).__fake;
      while (fake.pendingNames().includes("history_lookup")) fake.release("history_lookup", [null]);
    });
    await shot("videos-folder-b");
  });

  it.each([
    ["Ep 2 watched last to the end", [[600, 600, 9000], [600, 600, 5000], null], "다음 화 보기 Ep 10.mkv 2/3편 봄"],
    ["Ep 2 stopped halfway", [[600, 600, 9000], [300, 600, 5000], null], "이어 보기 Ep 2.mkv 5:00부터"],
    ["Ep 10 watched last and done", [null, [10, 600, 9000], [595, 600, 5000]], ""],
  ] as const)("%s", async (_name, seen, want) => {
    const lookup = A.map((f, i) => {
      const s = seen[i];
      return s ? entry(f.path, s[0], s[1], s[2]) : null;
    });
    const { page, shot } = await videos(1280, { library_scan: A, history_lookup: lookup });
    await page.locator(".rows .row .name").first().waitFor();
    expect(await names(page)).toEqual(["Ep 1.mkv", "Ep 2.mkv", "Ep 10.mkv"]);
    if (want === "") {
      await page.waitForFunction(() => document.querySelectorAll(".row.done").length === 1);
      expect(await page.locator(".continue").count()).toBe(0);
      return;
    }
    await page.locator(".continue").waitFor();
    expect((await barText(page))[0]!.replace(/\s+/g, " ").trim()).toBe(want);
    await shot(`videos-bar-${want.startsWith("이어") ? "resume" : "next"}`);
    await page.getByPlaceholder("이 폴더에서 찾기").fill("ep 1");
    await page.waitForFunction(() => document.querySelector(".continue") === null);
    // The typed text reaches the list a frame after the field draws it.
    await page.waitForFunction(() => document.querySelectorAll(".rows .row .name").length === 2).catch(() => {});
    expect(await names(page)).toEqual(["Ep 1.mkv", "Ep 10.mkv"]);
  });

  it.each([
    [1280, 4, 5, true],
    [900, 3, 3, false],
    [700, 3, 3, false],
  ])("at %i px shows the cards %i to a row (%i of them), the date column %s", async (width, columns, visible, dates) => {
    const { page, shot, violations, errors } = await videos(width, { library_scan: A, history_lookup: [null, null, null] });
    await page.locator(".rows .row .name").first().waitFor();
    const cols = await page.locator(".cards").evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);
    expect(cols).toBe(columns);
    expect(await page.locator(".cards .vcard:visible").count()).toBe(visible);
    expect(await page.locator(".row .date").first().isVisible()).toBe(dates);
    await shot(`videos-${width}`);
    expect(violations).toEqual([]);
    expect(errors).toEqual([]);
  });

  it("a double click on a row opens the file and leaves the player as it is", async () => {
    // Long enough to scroll a row to the middle of the window, where the picture will be.
    const many = Array.from({ length: 30 }, (_, i) => file("/media/A", `Part ${i + 1}.mkv`));
    const { page } = await videos(1280, {
      library_scan: many,
      history_lookup: many.map(() => null),
      history_position: null,
      mpv_command: null,
      mpv_set: null,
      mpv_observe: null,
      mpv_command_async: 1,
      window_set_fullscreen: null,
    });
    const row = page.locator(".rows .row").filter({ hasText: "Part 3.mkv" });
    await row.evaluate((el) => {
      const r = el.getBoundingClientRect();
      el.closest(".videos")!.scrollTop += r.top + r.height / 2 - innerHeight / 2;
    });
    const box = (await row.boundingBox())!;
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    // The first click opens the player; the second of the pair lands on the picture once it shows.
    await page.mouse.move(x, y);
    await page.mouse.down({ clickCount: 1 });
    await page.mouse.up({ clickCount: 1 });
    await page.getByRole("application", { name: "동영상 플레이어" }).waitFor();
    // The engine's reports of the loaded file.
    await page.evaluate(() =>
      Object.assign((window as unknown as W).__quen.player, {
        loading: false,
        stage: null,
        duration: 600,
        tracks: [{ id: 1, type: "video", selected: true, codec: "h264" }],
        vid: 1,
        videoParams: { w: 1920, h: 1080, pixelformat: "yuv420p" },
      }),
    );
    await page.waitForFunction(
      ([x, y]) => document.elementFromPoint(x!, y!)?.classList.contains("surface") === true,
      [x, y],
    );
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.up({ clickCount: 2 });
    await page.waitForTimeout(300);
    const calls = await page.evaluate(() => (window as unknown as W).__fake.calls.map((c) => `${c.cmd} ${JSON.stringify(c.args)}`));
    expect(calls.filter((c) => c.startsWith("window_set_fullscreen"))).toEqual([]);
    expect(calls.filter((c) => c.startsWith("mpv_set") && c.includes('"pause"'))).toEqual(['mpv_set {"name":"pause","value":false}']);
    expect(await page.evaluate(() => (window as unknown as W).__quen.player.paused)).toBe(false);
  });

  it("draws only the rows near the view of a long folder, and the last ones after scrolling", async () => {
    const many = Array.from({ length: 400 }, (_, i) => file("/media/A", `Part ${i + 1}.mkv`));
    const { page } = await videos(1280, { library_scan: many, history_lookup: many.map(() => null) });
    await page.locator(".rows .window .row").first().waitFor();
    expect(await page.locator(".rows .window .row").count()).toBeLessThan(60);
    await page.locator(".videos").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.getByText("Part 400.mkv", { exact: true }).waitFor();
    expect(await page.locator(".rows .window .row").count()).toBeLessThan(60);
  });

  it("narrows a long folder as typed, widens it again, and says when nothing matches", async () => {
    const many = Array.from({ length: 3000 }, (_, i) => file("/media/A", `Clip ${i}.mkv`));
    const { page, errors } = await videos(1280, { library_scan: many, history_lookup: many.map(() => null) });
    await page.locator(".rows .window .row").first().waitFor();
    const answered = async (query: string) => {
      const box = page.locator(`.rows .window[data-query="${query}"]`);
      await box.waitFor();
      return {
        count: await box.evaluate((el) => Math.round(el.getBoundingClientRect().height / el.querySelector<HTMLElement>(".row")!.offsetHeight)),
        names: (await names(page)).slice(0, 3),
      };
    };
    await page.getByRole("searchbox", { name: "파일 이름으로 찾기" }).click();
    // One key at a time, as typed: each keystroke's search may still be running at the next.
    await page.keyboard.type("clip 12");
    // "Clip 12", "Clip 120"…"129", "Clip 1200"…"1299", in the folder's natural order.
    expect(await answered("clip 12")).toEqual({ count: 111, names: ["Clip 12.mkv", "Clip 120.mkv", "Clip 121.mkv"] });
    for (let k = 0; k < 3; k++) await page.keyboard.press("Backspace");
    expect(await answered("clip")).toEqual({ count: 3000, names: ["Clip 0.mkv", "Clip 1.mkv", "Clip 2.mkv"] });
    await page.keyboard.type("zz");
    await page.locator('.rows .empty[data-query="clipzz"]').waitFor();
    expect(await page.locator(".rows .empty strong").textContent()).toBe("찾는 파일이 없어요");
    expect(errors).toEqual([]);
  });

  it("clears the recently watched after the confirmation, and removing the current folder selects the next", async () => {
    const { page } = await videos(1280, { library_scan: A, history_lookup: [null, null, null], history_remove: null });
    await page.locator(".cards .vcard").first().waitFor();
    await page.getByRole("button", { name: "모두 지우기" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "지우기" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".cards .vcard").length === 0);
    const removed = await page.evaluate(() =>
      (window as unknown as W).__fake.calls.filter((c) => c.cmd === "history_remove").map((c) => c.args.id),
    );
    expect(removed).toEqual(HISTORY.map((h) => h.id));
    await page.getByRole("button", { name: "목록에서 빼기" }).click();
    await page.waitForFunction(() => document.querySelector('.tabs [aria-selected="true"]')?.textContent === "B");
    expect(await page.locator(".tabs [role=tab]").allTextContents()).toEqual(["B"]);
  });
});
