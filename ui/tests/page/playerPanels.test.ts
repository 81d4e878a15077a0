// The player's tool and list panels, against the stand-in bridge under the enforced CSP.
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";
import { callCount, engineCalls, playing, ready, WIDTHS, type W } from "./playerPage";

type Probe = { __probe: { settings: { update(patch: Record<string, unknown>): Promise<void> } } };

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

const sets = (calls: Array<{ cmd: string; args: Record<string, unknown> }>) =>
  calls.filter((c) => c.cmd === "mpv_set").map((c) => [c.args.name, c.args.value]);
// The playing row's mark is still moving: its bars' animation did not drop to zero.
const markDurations = (row: Locator) =>
  row.locator("i").evaluateAll((bars) => bars.map((bar) => getComputedStyle(bar).animationDuration));

const commands = (calls: Array<{ cmd: string; args: Record<string, unknown> }>) =>
  calls.filter((c) => c.cmd === "mpv_command").map((c) => (c.args.args as string[]).join(" "));

describe("picture panel", () => {
  it("sends each control's change to the engine and reflects the store", async () => {
    const { page, violations, shot } = await ready(harness);
    await playing(page);
    // Opened by its key: V goes through the key map to the panel.
    await page.keyboard.press("v");
    const panel = page.getByRole("complementary", { name: "화면 조정" });
    await panel.waitFor();
    const reset = panel.getByRole("button", { name: "화면 조정 초기화" });
    expect(await reset.isDisabled()).toBe(true);
    expect(await panel.getByRole("button", { name: "확대와 위치 초기화" }).isDisabled()).toBe(true);
    await shot("player-panel-video");

    let from = await callCount(page);
    await panel.getByRole("radio", { name: "4:3" }).click();
    await panel.getByRole("radio", { name: "4:3", checked: true }).waitFor();
    await page.waitForFunction((n) => (window as unknown as W).__fake.calls.length >= n + 2, from);
    expect(sets(await engineCalls(page, from))).toEqual(expect.arrayContaining([["video-aspect-override", "4:3"], ["panscan", 0]]));
    expect(await reset.isDisabled()).toBe(false);

    from = await callCount(page);
    await panel.getByRole("button", { name: "좌우 뒤집기" }).click();
    await panel.getByRole("button", { name: "좌우 뒤집기", pressed: true }).waitFor();
    await panel.getByRole("button", { name: "90° 회전" }).click();
    await panel.getByRole("button", { name: "화면을 오른쪽으로" }).click();
    await panel.getByText("90°", { exact: true }).waitFor();
    await page.waitForFunction(
      (n) => (window as unknown as W).__fake.calls.slice(n).some((c) => c.cmd === "mpv_set" && c.args.name === "video-pan-x"),
      from,
    );
    let calls = await engineCalls(page, from);
    expect(commands(calls)).toContain("vf add @quenhflip:hflip");
    expect(sets(calls)).toEqual(expect.arrayContaining([["video-rotate", 90], ["video-pan-x", 0.05]]));
    expect(await panel.getByRole("button", { name: "확대와 위치 초기화" }).isDisabled()).toBe(false);

    // The zoom slider at its far right is 300 %; its reset brings back 100 % and the centre.
    // Locator clicks wait until the element stands still: the panel's body may still be
    // scrolling it into view, and a click at a box read too early would miss.
    const zoom = panel.getByRole("slider", { name: "확대 비율" });
    await zoom.scrollIntoViewIfNeeded();
    const box = (await zoom.boundingBox())!;
    await zoom.click({ position: { x: box.width - 1, y: box.height / 2 } });
    await panel.getByText("300%", { exact: true }).waitFor();
    from = await callCount(page);
    await panel.getByRole("button", { name: "확대와 위치 초기화" }).click();
    await panel.getByText("100%", { exact: true }).waitFor();
    await page.waitForFunction(
      (n) => (window as unknown as W).__fake.calls.slice(n).filter((c) => c.cmd === "mpv_set").length >= 2,
      from,
    );
    expect(sets(await engineCalls(page, from))).toEqual(expect.arrayContaining([["video-zoom", 0], ["video-pan-x", 0]]));

    // A colour slider: a press sets it, its number button and a double click return it to 0.
    const brightness = panel.getByRole("slider", { name: "밝기" });
    await brightness.scrollIntoViewIfNeeded();
    const bb = (await brightness.boundingBox())!;
    await brightness.click({ position: { x: bb.width * 0.75, y: bb.height / 2 } });
    const zero = panel.getByRole("button", { name: "밝기 0으로" });
    await page.waitForFunction(() => (window as unknown as W).__player.videoAdjust.v.brightness > 0);
    expect(await zero.textContent()).toMatch(/^\+\d+$/);
    expect(await zero.getAttribute("class")).not.toContain("dim");
    await zero.click();
    await page.waitForFunction(() => (window as unknown as W).__player.videoAdjust.v.brightness === 0);
    expect(await zero.getAttribute("class")).toContain("dim");
    await brightness.dblclick({ position: { x: bb.width * 0.2, y: bb.height / 2 } });
    await page.waitForFunction(() => (window as unknown as W).__player.videoAdjust.v.brightness === 0);

    from = await callCount(page);
    await panel.getByRole("radio", { name: "켜기" }).click();
    await page.waitForFunction(
      (n) => (window as unknown as W).__fake.calls.slice(n).some((c) => c.cmd === "mpv_set" && c.args.name === "deinterlace"),
      from,
    );
    expect(sets(await engineCalls(page, from))).toContainEqual(["deinterlace", "yes"]);

    // A crop as the store holds it after a detection shows its size beside the heading.
    await page.evaluate(() => (window as unknown as W).__player.videoAdjust.set("crop", "1920x800+0+140"));
    await panel.getByText("1920x800", { exact: true }).waitFor();
    expect(await panel.getByRole("radio", { name: "자동으로 찾기", checked: true }).count()).toBe(1);
    await shot("player-panel-video-changed");

    from = await callCount(page);
    await reset.click();
    await page.waitForFunction(() => (window as unknown as W).__player.videoAdjust.isDefault);
    expect(await reset.isDisabled()).toBe(true);
    await page.waitForFunction(
      (n) => (window as unknown as W).__fake.calls.slice(n).some((c) => c.cmd === "mpv_set" && c.args.name === "deinterlace"),
      from,
    );
    calls = await engineCalls(page, from);
    expect(commands(calls)).toEqual(expect.arrayContaining(["vf remove @quenhflip", "vf remove @quencrop"]));
    expect(sets(calls)).toEqual(expect.arrayContaining([["video-aspect-override", "no"], ["video-rotate", 0], ["deinterlace", "no"]]));
    expect(violations).toEqual([]);
  });

  it("says so for a file without a picture", async () => {
    const { page, violations } = await ready(harness);
    await playing(page, { kind: "audio", vid: false, tracks: [{ id: 1, type: "audio", selected: true }], videoParams: null });
    await page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("video"));
    await page.getByText("지금은 화면이 없는 파일이에요").waitFor();
    expect(violations).toEqual([]);
  });

  it.each(WIDTHS)("fits the window at %i px", async (width) => {
    const { page, violations, shot } = await ready(harness, width);
    await playing(page);
    await page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("video"));
    const panel = page.getByRole("complementary", { name: "화면 조정" });
    await panel.waitFor();
    const box = (await panel.boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width).toBeLessThanOrEqual(width);
    await shot(`player-panel-video-${width}`);
    expect(violations).toEqual([]);
  });
});

describe("playlist panel", () => {
  // The folder as the backend lists it: natural order, Latin names before Hangul ones.
  const file = (name: string, kind = "video") => ({ path: `/media/영화/${name}`, name, size: 1, modified: 0, kind });
  const SCAN = [file("clip.mkv"), file("ep2.mkv"), file("ep10.mkv"), file("노래.mp3", "audio"), file("영화.mkv")];

  async function listed() {
    const open = await ready(harness, 1280, { library_scan: SCAN, history_list: [], history_get: null });
    await playing(open.page);
    await open.page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("playlist"));
    const panel = open.page.getByRole("complementary", { name: "재생 목록" });
    await panel.getByRole("option").first().waitFor();
    return { ...open, panel };
  }

  it("lists the folder in the backend's order, counts, wraps and makes only the active row a Tab stop", async () => {
    const { page, panel, violations, shot } = await listed();
    const options = panel.getByRole("option");
    expect(await options.locator(".name").allTextContents()).toEqual(["clip", "ep2", "ep10", "영화"]);
    expect(await panel.locator(".section .num").textContent()).toBe("1 / 4");
    const stops = () => options.evaluateAll((rows) => rows.map((r) => r.getAttribute("tabindex")));
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-row") === "0");
    expect(await stops()).toEqual(["0", "-1", "-1", "-1"]);
    await page.keyboard.press("ArrowUp");
    expect(await stops()).toEqual(["-1", "-1", "-1", "0"]);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-row"))).toBe("3");
    await page.keyboard.press("ArrowDown");
    expect(await stops()).toEqual(["0", "-1", "-1", "-1"]);
    await shot("player-panel-playlist");
    // Tab leaves the list and Shift+Tab comes back to the active row, not to the first.
    await page.keyboard.press("End");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-row"))).toBe("3");
    const from = await callCount(page);
    await page.keyboard.press("Enter");
    await panel.waitFor({ state: "detached" });
    await page.waitForFunction(
      (n) => (window as unknown as W).__fake.calls.slice(n).some((c) => c.cmd === "mpv_command" && (c.args.args as string[])[0] === "loadfile"),
      from,
    );
    expect(loadfiles(await engineCalls(page, from))[0]).toContain("영화.mkv");
    expect(violations).toEqual([]);
  });

  it("keeps the playing row's bars moving when the system asks for reduced motion", async () => {
    const { page, panel } = await listed();
    await page.emulateMedia({ reducedMotion: "reduce" });
    const durations = await markDurations(panel.locator('[role="option"][aria-selected="true"]'));
    expect(durations).toHaveLength(3);
    expect(durations).not.toContain("0s");
  });
});

describe("bookmarks panel", () => {
  const MARKS = [
    { name: "", time: 60, created: 1 },
    { name: "반전", time: 1800, created: 2 },
  ];
  type Call = { cmd: string; args: Record<string, unknown> };
  const stored = (calls: Call[]) => calls.filter((c) => c.cmd === "bookmarks_set").map((c) => c.args.list);

  async function marked() {
    const open = await ready(harness, 1280, { bookmarks_get: MARKS, bookmarks_set: MARKS, history_list: [], history_get: null });
    await playing(open.page, { timePos: 1900 });
    await open.page.evaluate(() => (window as unknown as W).__player.bookmarks.load());
    await open.page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("bookmarks"));
    const panel = open.page.getByRole("complementary", { name: "책갈피" });
    await panel.getByRole("button", { name: "이름 바꾸기" }).first().waitFor();
    return { ...open, panel };
  }

  it("counts, keeps a name that only gained spaces, renames, and clears all only after its confirmation", async () => {
    const { page, panel, violations } = await marked();
    expect(await panel.locator(".title .count").textContent()).toBe("2");
    const fields = panel.getByRole("textbox", { name: "책갈피 이름" });

    let from = await callCount(page);
    await panel.getByRole("button", { name: "이름 바꾸기" }).nth(1).click();
    await fields.fill("  반전  ");
    await page.keyboard.press("Enter");
    await fields.waitFor({ state: "detached" });
    await page.waitForTimeout(200);
    expect(stored((await page.evaluate((n) => (window as unknown as W).__fake.calls.slice(n), from)) as Call[])).toEqual([]);

    from = await callCount(page);
    await panel.getByRole("button", { name: "이름 바꾸기" }).nth(1).click();
    await fields.fill("  결말 직전 ");
    await page.keyboard.press("Enter");
    await expect
      .poll(async () => stored((await page.evaluate((n) => (window as unknown as W).__fake.calls.slice(n), from)) as Call[]))
      .toEqual([[MARKS[0], { ...MARKS[1], name: "결말 직전" }]]);

    // Escape in the field ends the editing and leaves the panel open.
    await panel.getByRole("button", { name: "이름 바꾸기" }).first().click();
    await page.keyboard.press("Escape");
    await fields.waitFor({ state: "detached" });
    expect(await panel.isVisible()).toBe(true);

    from = await callCount(page);
    await panel.getByRole("button", { name: "모두 지우기" }).click();
    await panel.getByRole("button", { name: "취소" }).click();
    expect(await panel.getByRole("button", { name: "모두 지우기" }).count()).toBe(1);
    await panel.getByRole("button", { name: "모두 지우기" }).click();
    await panel.locator(".chip.danger").click();
    await expect
      .poll(async () => stored((await page.evaluate((n) => (window as unknown as W).__fake.calls.slice(n), from)) as Call[]))
      .toEqual([[]]);
    expect(violations).toEqual([]);
  });
});

describe("bookmarks at size", () => {
  // A hand-edited marks file may hold far more than the program keeps itself.
  const MANY = Array.from({ length: 5_000 }, (_, i) => ({ name: `장면 ${i + 1}`, time: i * 0.7, created: i }));

  it("puts only the rows in view in the document, merges the bar's marks and says the list is over the cap", async () => {
    const { page, violations } = await ready(harness, 1280, { bookmarks_get: MANY, history_list: [], history_get: null });
    await playing(page, { timePos: 10 });
    await page.evaluate(() => (window as unknown as W).__player.bookmarks.load());
    await page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("bookmarks"));
    const panel = page.getByRole("complementary", { name: "책갈피" });
    await panel.getByText("장면 1", { exact: true }).waitFor();
    expect(await panel.locator(".title .count").textContent()).toBe("5000");
    expect(await panel.getByRole("status").textContent()).toBe("책갈피가 5000개 있어요. 바꾸면 200개만 남아요");
    const rows = await panel.locator(".row").count();
    expect(rows).toBeGreaterThan(5);
    expect(rows).toBeLessThan(60);

    // The last row is there once the list is scrolled to its end.
    await panel.locator(".list").evaluate((list) => (list.scrollTop = list.scrollHeight));
    await panel.getByText("장면 5000", { exact: true }).waitFor();
    expect(await panel.locator(".row").count()).toBeLessThan(60);

    const width = await page.locator(".seek .bar").evaluate((bar) => bar.clientWidth);
    const marks = await page.locator(".seek .mark").count();
    expect(marks).toBeGreaterThan(1);
    expect(marks).toBeLessThanOrEqual(width / 7 + 1);
    expect(violations).toEqual([]);
  });
});

const CHANNELS = [
  { id: "a", number: 11, name: "스포츠 원", category: "스포츠", streamUrl: "http://tv.test/11.m3u8", logo: "", now: "", status: "ok" },
  { id: "b", number: 2, name: "뉴스 채널", category: "뉴스", streamUrl: "http://tv.test/2.m3u8", logo: "", now: "아침 뉴스", status: "ok" },
  { id: "c", number: 5, name: "영화관", category: "영화", streamUrl: "http://tv.test/5.m3u8", logo: "", now: "", status: "down" },
];

const loadfiles = (calls: Array<{ cmd: string; args: Record<string, unknown> }>) =>
  commands(calls).filter((c) => c.startsWith("loadfile"));

describe("channel panel", () => {
  async function live() {
    const open = await ready(harness, 1280, { live_channels: CHANNELS, history_list: [], history_get: null });
    await playing(open.page, { url: "http://tv.test/11.m3u8", title: "스포츠 원", kind: "live", duration: 0, seekable: false });
    await open.page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("playlist"));
    const panel = open.page.getByRole("complementary", { name: "채널" });
    await panel.getByRole("option").first().waitFor();
    return { ...open, panel };
  }

  it("lists the channels by number with the playing one marked, and finds and steps through them", async () => {
    const { page, panel, violations, shot } = await live();
    expect(await page.getByRole("complementary", { name: "재생 목록" }).count()).toBe(0);
    expect(await panel.locator(".title .count").textContent()).toBe("3");
    const options = panel.getByRole("option");
    expect(await options.locator(".n").allTextContents()).toEqual(["02", "05", "11"]);
    expect(await options.nth(2).getAttribute("aria-selected")).toBe("true");
    expect(await options.nth(2).getByRole("img", { name: "보는 중" }).count()).toBe(1);
    expect(await options.nth(1).textContent()).toContain("지금은 방송하지 않아요");
    expect(await options.nth(0).textContent()).toContain("아침 뉴스");
    await page.waitForFunction(() => document.querySelector('.ch[data-row="2"]')?.classList.contains("active"));
    await shot("player-panel-channels");

    // Arrows step one row and stop at the last (the volume keys do not see them).
    const volume = await page.evaluate(() => (window as unknown as W).__player.player.volume);
    await page.keyboard.press("ArrowUp");
    expect(await options.nth(1).getAttribute("class")).toContain("active");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    expect(await options.nth(2).getAttribute("class")).toContain("active");
    expect(await page.evaluate(() => (window as unknown as W).__player.player.volume)).toBe(volume);
    const field = panel.getByRole("textbox", { name: "채널 찾기" });
    await field.fill("뉴스");
    await page.getByRole("option").filter({ hasText: "뉴스 채널" }).waitFor();
    expect(await options.count()).toBe(1);
    expect(await options.first().getAttribute("class")).toContain("active");
    await page.keyboard.press("ArrowUp");
    // Escape in the search field leaves the panel open.
    await page.keyboard.press("Escape");
    expect(await panel.isVisible()).toBe(true);
    await field.fill("없는 채널");
    await panel.getByText("찾는 채널이 없어요").waitFor();
    expect(violations).toEqual([]);
  });

  it("keeps the watched channel's bars moving when the system asks for reduced motion", async () => {
    const { page, panel } = await live();
    await page.emulateMedia({ reducedMotion: "reduce" });
    const durations = await markDurations(panel.getByRole("option").nth(2));
    expect(durations).toHaveLength(3);
    expect(durations).not.toContain("0s");
  });

  it("tunes by Enter in the search field, leaves a channel that is down alone, and only closes on the playing one", async () => {
    const { page, panel, violations } = await live();
    // A channel that is down: nothing happens.
    let from = await callCount(page);
    await panel.getByRole("option").filter({ hasText: "영화관" }).click();
    expect(await panel.isVisible()).toBe(true);
    // The playing channel: the panel only closes.
    await panel.getByRole("option").filter({ hasText: "스포츠 원" }).click();
    await panel.waitFor({ state: "detached" });
    expect(loadfiles(await engineCalls(page, from))).toEqual([]);

    await page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("playlist"));
    await panel.getByRole("option").first().waitFor();
    from = await callCount(page);
    await panel.getByRole("textbox", { name: "채널 찾기" }).fill("2");
    await page.keyboard.press("Enter");
    await panel.waitFor({ state: "detached" });
    await page.getByText("02  뉴스 채널").waitFor();
    await page.waitForFunction(
      (n) => (window as unknown as W).__fake.calls.slice(n).some((c) => c.cmd === "mpv_command" && (c.args.args as string[])[0] === "loadfile"),
      from,
    );
    expect(loadfiles(await engineCalls(page, from))[0]).toContain("http://tv.test/2.m3u8");
    expect(violations).toEqual([]);
  });

  it("says the channels are loading while the list has not come", async () => {
    const open = await harness.open({ width: 1280, height: 720, bridge: shellBridge({}, { answers: { mpv_command: null, mpv_set: null }, hold: ["live_channels"] }) });
    await open.page.goto(harness.server.url);
    await waitForMark(open.page, "quen:ready");
    await probe(open.page);
    await playing(open.page, { url: "http://tv.test/11.m3u8", kind: "live", duration: 0, seekable: false });
    await open.page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("playlist"));
    await open.page.getByRole("complementary", { name: "채널" }).getByText("채널을 불러오는 중…").waitFor();
    expect(open.violations).toEqual([]);
  });
});

// Forty lines, one every 5 s, in an external subtitle file.
const CUES = Array.from({ length: 40 }, (_, i) => ({ start: i * 5, end: i * 5 + 4, text: `대사 ${i + 1} 번째 줄` }));

describe("lines tab", () => {
  async function lines(cues = CUES, timePos = 101) {
    const open = await ready(harness, 1280, { sub_cues: cues });
    await playing(open.page, {
      tracks: [
        { id: 1, type: "video", selected: true },
        { id: 1, type: "sub", lang: "ko", selected: true, external: true, "external-filename": "/media/영화/clip.srt" },
        { id: 1, type: "audio", selected: true },
      ],
      sid: 1,
      timePos,
      paused: true,
    });
    await open.page.evaluate(() => {
      const { playerUi } = (window as unknown as W).__player;
      playerUi.subsTab = "lines";
      playerUi.togglePanel("subs");
    });
    const list = open.page.getByRole("list", { name: "대사 목록" });
    await list.getByRole("listitem").first().waitFor();
    return { ...open, list };
  }

  it("shows the sync hint, the sync it made, and puts it back with 처음대로", async () => {
    const { page, list, violations, shot } = await lines();
    const row = page.getByTestId("sync-row");
    expect(await row.textContent()).toContain("⌖");
    expect(await row.locator("b").textContent()).toBe("⌖");
    // No font here has the sign: it is drawn as the sync button's own icon.
    const sign = row.locator("b svg[data-icon='target']");
    expect(await sign.count()).toBe(1);
    expect((await sign.boundingBox())?.width).toBe(14);
    expect((await row.locator("b .sr-only").boundingBox())?.width).toBeLessThanOrEqual(1);
    // In the line of text, not on one of its own.
    expect((await row.locator(".sync-text").boundingBox())?.height).toBeLessThan(24);
    await shot("player-lines-sync-hint");
    expect(await row.getByRole("button", { name: "처음대로" }).count()).toBe(0);
    // The line at 100 s is heard at 101 s: the first sync point sets the delay and waits for a second.
    await list.getByRole("listitem").nth(20).getByRole("button", { name: "지금 이 대사가 들려요 (싱크 맞추기)" }).click();
    await row.getByText("뒤쪽 대사 하나를 더 맞추면 속도까지 맞춰요").waitFor();
    expect(await row.getAttribute("class")).toContain("on");
    await shot("player-lines-sync-first");
    // A second point 50 s of lines later, heard at 151.5 s, fixes the speed as well.
    await page.evaluate(() => ((window as unknown as W).__player.player.timePos = 151.5));
    await list.getByRole("listitem").nth(30).getByRole("button", { name: "지금 이 대사가 들려요 (싱크 맞추기)" }).click();
    await row.getByText("자막 싱크").waitFor();
    expect(await row.textContent()).toMatch(/^자막 싱크 0\.0초 · ×1\.0100/);
    await row.getByRole("button", { name: "처음대로" }).click();
    await page.waitForFunction(() => (window as unknown as W).__player.player.subDelay === 0);
    await row.getByText("⌖").waitFor();
    expect(violations).toEqual([]);
  });

  it("pauses following when the list is scrolled, and 지금 대사로 glides back", async () => {
    const { page, list, violations, shot } = await lines();
    const back = page.getByRole("button", { name: "지금 대사로" });
    await page.waitForFunction(() => {
      const l = document.querySelector<HTMLElement>('[role="list"][aria-label="대사 목록"]')!;
      return l.scrollTop > 0;
    });
    expect(await back.count()).toBe(0);
    const box = (await list.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -4000);
    await back.waitFor();
    const top = await list.evaluate((l) => l.scrollTop);
    // A new current line during the pause does not move the list.
    await page.evaluate(() => ((window as unknown as W).__player.player.timePos = 150));
    await page.waitForTimeout(300);
    expect(await list.evaluate((l) => l.scrollTop)).toBe(top);
    await shot("player-lines-paused");
    await back.click();
    await back.waitFor({ state: "detached" });
    await page.waitForFunction(() => {
      const l = document.querySelector<HTMLElement>('[role="list"][aria-label="대사 목록"]')!;
      const row = l.querySelector<HTMLElement>('[data-cue="30"]')!;
      const mid = row.offsetTop + row.offsetHeight / 2 - l.scrollTop;
      return Math.abs(mid - l.clientHeight / 2) < 4 || l.scrollTop + l.clientHeight >= l.scrollHeight - 1;
    });
    expect(violations).toEqual([]);
  });

  it("puts only the lines near the view of a film's 1,500 in the page, and follows playback to a late one", async () => {
    const film = Array.from({ length: 1500 }, (_, i) => ({ start: i * 5, end: i * 5 + 4, text: `대사 ${i + 1} 번째 줄` }));
    const { page, list, violations } = await lines(film, 6001);
    const centred = (cue: number) =>
      page.waitForFunction((at) => {
        const l = document.querySelector<HTMLElement>('[role="list"][aria-label="대사 목록"]')!;
        const row = l.querySelector<HTMLElement>(`[data-cue="${at}"]`);
        if (!row) return false;
        const mid = row.getBoundingClientRect().top + row.offsetHeight / 2 - l.getBoundingClientRect().top;
        return Math.abs(mid - l.clientHeight / 2) < 4;
      }, cue);
    await centred(1200);
    const rows = await list.getByRole("listitem").count();
    expect(rows).toBeGreaterThan(10);
    expect(rows).toBeLessThan(200);
    // The list is as tall as all its lines, so the scroll bar stays true.
    expect(await list.evaluate((l) => l.scrollHeight)).toBeGreaterThan(1500 * 20);
    // Back near the start: that line is drawn and in view again.
    await page.evaluate(() => ((window as unknown as W).__player.player.timePos = 21));
    await page.waitForFunction(() => {
      const l = document.querySelector<HTMLElement>('[role="list"][aria-label="대사 목록"]')!;
      const row = l.querySelector<HTMLElement>('[data-cue="4"]');
      if (!row) return false;
      const top = row.getBoundingClientRect().top - l.getBoundingClientRect().top;
      return top >= 0 && top + row.offsetHeight <= l.clientHeight;
    });
    expect(await list.getByRole("listitem").count()).toBeLessThan(200);
    expect(violations).toEqual([]);
  });

  // The time, the subtitle delay, the search text, and where Enter jumps (the seek it sends) or null.
  const ENTER: Array<[string, number, number, string, string | null]> = [
    ["an empty field moves to the line after the current one", 101, 0, "", "105.010"],
    ["between two lines, the line after the last one started", 104.5, 0, "", "105.010"],
    ["the first match after the current line", 101, 0, "대사 3", "145.010"],
    ["past the last match, the first match", 196, 0, "대사 3", "10.010"],
    ["on the last line with an empty field, the first line", 196, 0, "", "0.010"],
    ["line starts moved by the subtitle delay", 101, 2, "", "102.010"],
    ["no match: nowhere", 101, 0, "없는 대사", null],
  ];

  it("jumps with Enter in the line search to the next matching line", async () => {
    const { page, violations } = await lines();
    const field = page.getByLabel("대사 찾기", { exact: true });
    for (const [what, time, delay, query, want] of ENTER) {
      await page.evaluate(
        ([time, delay]) => Object.assign((window as unknown as W).__player.player, { timePos: time, subDelay: delay, paused: true }),
        [time, delay],
      );
      await field.fill(query);
      const from = await callCount(page);
      await field.press("Enter");
      const seeks = async () =>
        (await engineCalls(page, from))
          .filter((c) => c.cmd.startsWith("mpv_command") && (c.args.args as string[])[0] === "seek")
          .map((c) => (c.args.args as string[])[1]);
      if (want === null) {
        await page.waitForTimeout(300);
        expect(await seeks(), what).toEqual([]);
      } else await expect.poll(seeks, { message: what }).toEqual([want]);
    }
    expect(violations).toEqual([]);
  });

  it("clears the line search with Escape and goes no further; a second Escape in the field does nothing", async () => {
    const { page, list, violations } = await lines();
    const panel = page.getByRole("complementary", { name: "자막과 소리" });
    const field = panel.getByLabel("대사 찾기", { exact: true });
    await field.fill("대사 3");
    await expect.poll(() => list.getByRole("listitem").count()).toBe(11);
    expect(await panel.locator(".tools .count").textContent()).toBe("11");
    await field.press("Escape");
    expect(await field.inputValue()).toBe("");
    await expect.poll(() => list.getByRole("listitem").count()).toBe(40);
    expect(await panel.locator(".tools .count").count()).toBe(0);
    expect(await panel.isVisible()).toBe(true);
    // The key map leaves keys in text fields alone: the panel stays, and so does the focus.
    await field.press("Escape");
    await page.waitForTimeout(300);
    expect(await panel.isVisible()).toBe(true);
    expect(await field.evaluate((f) => document.activeElement === f)).toBe(true);
    expect(violations).toEqual([]);
  });
});

// The subtitles-and-sound panel of a playing video, on its subtitle tab.
async function subsPanel() {
  const open = await ready(harness, 1280, { history_list: [], history_get: null });
  await playing(open.page);
  await open.page.evaluate(() => {
    const { playerUi } = (window as unknown as W).__player;
    playerUi.subsTab = "sub";
    playerUi.togglePanel("subs");
  });
  const panel = open.page.getByRole("complementary", { name: "자막과 소리" });
  await panel.waitFor();
  return { ...open, panel };
}

describe("subtitle tab: two languages", () => {
  const sub = (id: number, lang: string | undefined, title: string) => ({ id, type: "sub", lang, title, selected: false });
  const VIDEO = { id: 1, type: "video", selected: true };
  type Case = [string, ReturnType<typeof sub>[], number | false, number | false, string | null, number | "no" | null];
  // The tracks, the shown and the second track; the track the switch's line names (by title), or
  // null for none; what a press on the switch sets as the second track (null: nothing, disabled).
  const CASES: Case[] = [
    ["Korean shown beside English and Korean: the English one", [sub(1, "ko", "가"), sub(2, "en", "나"), sub(3, "ko", "다")], 1, false, "나", 2],
    ["every track in one language: the first other", [sub(1, "ko", "가"), sub(2, "ko", "나"), sub(3, "ko", "다")], 1, false, "나", 2],
    ["the second shown: the first other in another language", [sub(1, "ko", "가"), sub(2, "ko", "나"), sub(3, "en", "다")], 2, false, "다", 3],
    ["a track without a language counts as another language", [sub(1, "ko", "가"), sub(2, undefined, "나"), sub(3, "en", "다")], 1, false, "나", 2],
    ["subtitles off: the first track", [sub(1, undefined, "가"), sub(2, "en", "나")], false, false, "가", 1],
    ["one track, shown: none", [sub(1, "ko", "가")], 1, false, null, null],
    ["no subtitle track: none", [], false, false, null, null],
    ["the second language on: it is named, and the switch turns it off", [sub(1, "ko", "가"), sub(2, "en", "나"), sub(3, "ja", "다")], 1, 3, "다", "no"],
  ];

  it("offers the right second language, and a disabled switch neither turns on nor sends anything", async () => {
    const { page, panel, violations, shot } = await subsPanel();
    const row = panel.locator(".switch-row");
    const toggle = panel.getByRole("switch", { name: /두 언어 함께 보기/ });
    for (const [what, subs, sid, secondary, named, press] of CASES) {
      await page.evaluate(
        ([tracks, sid, secondarySid]) => Object.assign((window as unknown as W).__player.player, { tracks, sid, secondarySid }),
        [[VIDEO, ...subs], sid, secondary] as const,
      );
      const line = named === null ? /^자막이 두 개 이상 있을 때 쓸 수 있어요$/ : new RegExp(`^화면 위쪽에 (.+ · )?${named}[을를] 같이 띄워요$`);
      await expect.poll(() => row.locator(".detail").textContent(), { message: what }).toMatch(line);
      expect(await toggle.isDisabled(), what).toBe(press === null);
      expect(await toggle.isChecked(), what).toBe(secondary !== false);
      if (press === null) await shot("player-subs-two-languages-disabled");
      const from = await callCount(page);
      // Pressed where a user presses it, on the row, even while it takes nothing.
      await row.click({ force: true });
      const seconds = async () => sets(await engineCalls(page, from)).filter(([name]) => name === "secondary-sid");
      if (press === null) {
        await page.waitForTimeout(300);
        expect(await seconds(), what).toEqual([]);
        expect(await toggle.isChecked(), what).toBe(false);
      } else {
        await expect.poll(seconds, { message: what }).toEqual([["secondary-sid", press]]);
        expect(await toggle.isChecked(), what).toBe(press !== "no");
      }
    }
    expect(violations).toEqual([]);
  });

  it("makes the second track the shown one, turning the second language off first", async () => {
    const { page, panel, violations } = await subsPanel();
    await page.evaluate(
      (tracks) => Object.assign((window as unknown as W).__player.player, { tracks, sid: 1, secondarySid: 2 }),
      [VIDEO, sub(1, "ko", "가"), sub(2, "en", "나")],
    );
    await panel.getByRole("switch", { name: /두 언어 함께 보기/, checked: true }).waitFor();
    const from = await callCount(page);
    await panel.getByRole("radiogroup", { name: "자막 선택" }).getByRole("radio").nth(1).click();
    await expect
      .poll(async () => sets(await engineCalls(page, from)).filter(([name]) => name === "sid" || name === "secondary-sid"))
      .toEqual([["secondary-sid", "no"], ["sid", 2]]);
    expect(await panel.getByRole("radiogroup", { name: "자막 선택" }).getByRole("radio", { checked: true }).textContent()).toContain("나");
    expect(await panel.getByRole("switch", { name: /두 언어 함께 보기/ }).isChecked()).toBe(false);
    expect(violations).toEqual([]);
  });

  it("gives the frame's menu the panel's second language: with subtitles off, the first track", async () => {
    const { page, violations } = await ready(harness, 1280, { history_list: [], history_get: null });
    await playing(page);
    await page.evaluate(
      (tracks) => Object.assign((window as unknown as W).__player.player, { tracks, sid: false, secondarySid: false }),
      [VIDEO, sub(1, undefined, "가"), sub(2, "en", "나")],
    );
    await page.mouse.click(300, 200, { button: "right" });
    await page.locator(".ctx").first().getByRole("menuitem", { name: "자막", exact: true }).click();
    const from = await callCount(page);
    await page.locator(".ctx.sub").getByRole("menuitemcheckbox", { name: /두 언어 함께 보기/ }).click();
    await expect
      .poll(async () => sets(await engineCalls(page, from)).filter(([name]) => name === "secondary-sid"))
      .toEqual([["secondary-sid", 1]]);
    expect(violations).toEqual([]);
  });
});

describe("sound tab: output devices", () => {
  // The default device's row, as the Korean texts of this platform name it.
  const AUTO = "자동 (시스템 기본 장치)";
  const LIST = [
    { name: "auto", description: "Autoselect device" },
    { name: "pulse/speakers", description: "스피커" },
    { name: "pulse/phones", description: "헤드폰" },
  ];
  // The engine's reading, the setting, the rows shown ([]: no list) and the selected row. Each
  // case shows something else than the one before, so waiting for it waits for its reading.
  const CASES: Array<[string, unknown, string, string[], string | null]> = [
    ["two devices besides the default", LIST, "pulse/phones", [AUTO, "스피커", "헤드폰"], "헤드폰"],
    ["only the default: no list", [{ name: "auto", description: "Autoselect device" }], "auto", [], null],
    ["no auto entry: one comes first; a device without a label by its name", [{ name: "pulse/speakers", description: "스피커" }, { name: "pulse/usb" }], "pulse/usb", [AUTO, "스피커", "pulse/usb"], "pulse/usb"],
    ["a value that is no list: no list", { name: "pulse/speakers" }, "auto", [], null],
    ["a set device no longer present selects the default", LIST, "pulse/gone", [AUTO, "스피커", "헤드폰"], AUTO],
    ["a failed reading: no list", { error: "property unavailable" }, "auto", [], null],
    ["entries without a text name are left out", [null, "pulse/x", { description: "이름 없음" }, { name: 7 }, { name: "alsa/hw", description: "" }], "auto", [AUTO, "alsa/hw"], AUTO],
  ];
  const tab = (panel: Locator, name: string) => panel.getByRole("tab", { name, exact: true });
  const devices = (panel: Locator) => panel.getByRole("radiogroup", { name: "출력 장치" }).getByRole("radio");
  const reads = (page: Page) =>
    page.evaluate(() => (window as unknown as W).__fake.calls.filter((c) => c.cmd === "mpv_get" && c.args.name === "audio-device-list").length);
  const setDevice = (page: Page, audioDevice: string) =>
    page.evaluate((audioDevice) => (window as unknown as Probe).__probe.settings.update({ audioDevice }), audioDevice);

  it("lists the named devices with the default first and the current one selected, and no list without a choice", async () => {
    const { page, panel, violations, shot } = await subsPanel();
    for (const [what, reading, setting, rows, selected] of CASES) {
      await page.evaluate((reading) => (window as unknown as W).__fake.answer("mpv_get", reading), reading);
      await setDevice(page, setting);
      const before = await reads(page);
      await tab(panel, "소리").click();
      await expect.poll(() => reads(page), { message: what }).toBeGreaterThan(before);
      await expect.poll(() => devices(panel).locator(".main").allTextContents(), { message: what }).toEqual(rows);
      if (selected !== null) {
        expect(await panel.getByRole("radiogroup", { name: "출력 장치" }).getByRole("radio", { checked: true }).textContent(), what).toBe(selected);
        expect(await devices(panel).first().getAttribute("title"), what).toBe(AUTO);
      }
      if (what.startsWith("two devices")) await shot("player-subs-devices");
      await tab(panel, "자막").click();
    }
    expect(violations).toEqual([]);
  });

  it("drops a reading that comes after the tab was left, and stores and announces the chosen device", async () => {
    const { page, panel, violations } = await subsPanel();
    await page.evaluate(() => {
      const { __fake, __player } = window as unknown as W;
      __fake.hold("mpv_get");
      // Every on-screen message, however short it stays.
      const shown: string[] = [];
      const show = __player.osd.show.bind(__player.osd);
      __player.osd.show = (kind: string, text: string, ms?: number) => (shown.push(`${kind}: ${text}`), show(kind, text, ms));
      (window as unknown as { __shown: string[] }).__shown = shown;
    });
    const heldReads = () =>
      page.evaluate(() => (window as unknown as W).__fake.pendingCalls().filter((c) => c.cmd === "mpv_get" && c.args.name === "audio-device-list").length);
    // The device list's read: the subtitle margin reads the picture's size beside it.
    const releaseRead = (value: unknown) =>
      page.evaluate((value) => {
        const fake = (window as unknown as W).__fake;
        const reads = fake.pendingCalls().filter((c) => c.cmd === "mpv_get");
        fake.release("mpv_get", value, reads.findIndex((c) => c.args.name === "audio-device-list"));
      }, value);

    await tab(panel, "소리").click();
    await expect.poll(heldReads).toBe(1);
    await tab(panel, "자막").click();
    await releaseRead(LIST);
    await tab(panel, "소리").click();
    await expect.poll(heldReads).toBe(1);
    await page.waitForTimeout(300);
    expect(await devices(panel).count()).toBe(0);
    await releaseRead(LIST);
    await expect.poll(() => devices(panel).count()).toBe(3);

    let from = await callCount(page);
    const patches = async () =>
      (await page.evaluate((n) => (window as unknown as W).__fake.calls.slice(n), from)).filter((c) => c.cmd === "settings_set").map((c) => c.args.patch);
    const shown = () => page.evaluate(() => (window as unknown as { __shown: string[] }).__shown.splice(0));
    const deviceSets = async () => sets(await engineCalls(page, from)).filter(([name]) => name === "audio-device");
    await devices(panel).filter({ hasText: "헤드폰" }).click();
    await expect.poll(patches).toEqual([{ audioDevice: "pulse/phones" }]);
    expect(await shown()).toEqual(["info: 출력 장치 · 헤드폰"]);
    expect(await devices(panel).filter({ hasText: "헤드폰" }).getAttribute("aria-checked")).toBe("true");
    // The engine takes a named device after checking that it is still there.
    await expect.poll(heldReads).toBe(1);
    await releaseRead(LIST);
    await expect.poll(deviceSets).toEqual([["audio-device", "pulse/phones"]]);

    // The current row again: nothing.
    from = await callCount(page);
    await devices(panel).filter({ hasText: "헤드폰" }).click();
    await page.waitForTimeout(300);
    expect(await patches()).toEqual([]);
    expect(await shown()).toEqual([]);

    await devices(panel).first().click();
    await expect.poll(patches).toEqual([{ audioDevice: "auto" }]);
    expect(await shown()).toEqual(["info: 출력 장치 · 자동"]);
    await expect.poll(deviceSets).toEqual([["audio-device", "auto"]]);
    expect(violations).toEqual([]);
  });
});

describe("tool dialogs and the statistics overlay", () => {
  it("opens the jump-to-time dialog on the current time, selected, and explains what it cannot take", async () => {
    const { page, violations, shot } = await ready(harness);
    // Paused, so the position the dialog opens on does not run on while the page is slow.
    await playing(page, { timePos: 754, paused: true });
    await page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("goto"));
    const dialog = page.getByRole("dialog", { name: "시간으로 이동" });
    const field = dialog.getByRole("textbox");
    await field.waitFor();
    expect(await field.inputValue()).toBe("0:12:34");
    expect(await field.evaluate((f: HTMLInputElement) => [f.selectionStart, f.selectionEnd, document.activeElement === f])).toEqual([0, 7, true]);
    const go = dialog.getByRole("button", { name: "이동하기" });
    // Before a submit the empty field shows the format hint; after it, the error and the mark.
    await field.fill("");
    await dialog.getByText("1:23:45 · 83:20 · 90(초) · 50%").waitFor();
    await field.press("Enter");
    await dialog.getByText("시간을 입력해 주세요").waitFor();
    expect(await field.getAttribute("aria-invalid")).toBe("true");
    await field.fill("1:75");
    await dialog.getByText("1:23:45 · 83:20 · 90 · 50% 처럼 입력해 주세요").waitFor();
    expect(await go.isDisabled()).toBe(true);
    await field.fill("１：３０");
    await dialog.getByText("0:01:30로 이동 · 전체 1:02:05").waitFor();
    await shot("player-goto-fullwidth");
    await go.click();
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(() =>
      (window as unknown as W).__fake.calls.some((c) => c.cmd.startsWith("mpv_command") && (c.args.args as string[])[0] === "seek" && Number((c.args.args as string[])[1]) === 90),
    );
    expect(violations).toEqual([]);
  });

  it("refuses a percentage without a duration", async () => {
    const { page, violations } = await ready(harness);
    await playing(page, { duration: 0, kind: "live", url: "http://tv.test/1.m3u8" });
    await page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("goto"));
    const dialog = page.getByRole("dialog", { name: "시간으로 이동" });
    await dialog.getByRole("textbox").fill("50%");
    await dialog.getByText("길이를 알 수 없어 %로는 이동할 수 없어요").waitFor();
    expect(await dialog.getByRole("button", { name: "이동하기" }).isDisabled()).toBe(true);
    expect(violations).toEqual([]);
  });

  it("fills the address dialog from the clipboard only with an address", async () => {
    const { page, context, violations } = await ready(harness);
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: harness.server.url });
    await playing(page);
    const open = async (clip: string) => {
      await page.evaluate((text) => navigator.clipboard.writeText(text), clip);
      await page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("url"));
      const dialog = page.getByRole("dialog", { name: "주소 열기" });
      await dialog.waitFor();
      await page.waitForTimeout(200);
      const value = await dialog.getByRole("textbox").inputValue();
      await page.evaluate(() => (window as unknown as W).__player.playerUi.closePanel());
      await dialog.waitFor({ state: "detached" });
      return value;
    };
    expect(await open("그냥 몇 마디 말")).toBe("");
    expect(await open("  https://video.test/watch?v=1  ")).toBe("https://video.test/watch?v=1");
    expect(violations).toEqual([]);
  });

  it("shows the statistics rows from the store", async () => {
    const { page, violations, shot } = await ready(harness);
    await playing(page, { avsync: -0.0123, fps: 23.976, displayFps: 59.94, droppedFrames: 1234 });
    await page.evaluate(() => ((window as unknown as W).__player.playerUi.stats = true));
    const stats = page.getByRole("status", { name: "재생 정보" });
    await stats.waitFor();
    const row = (label: string) => stats.locator(`dt:text-is("${label}") + dd`);
    expect(await row("A/V 싱크").textContent()).toBe("\u221212.3 ms · 정상");
    expect(await row("주사율").textContent()).toBe("23.976fps → 60Hz");
    expect(await row("드롭 프레임").textContent()).toMatch(/^1,234/);
    await shot("player-stats");
    expect(violations).toEqual([]);
  });
});

describe("panel focus", () => {
  it("gives the focus back to the button that opened a panel when Escape closes it from inside", async () => {
    const { page, violations } = await ready(harness);
    await playing(page);
    const button = page.locator('.player .row [aria-label="자막과 소리"]');
    await button.focus();
    await page.keyboard.press("Enter");
    const panel = page.locator('[data-panel][aria-label="자막과 소리"]');
    await panel.waitFor();
    await panel.locator("button").first().focus();
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("자막과 소리");
    expect(violations).toEqual([]);
  });
});

describe("the subtitles panel's tabs", () => {
  it.each(["ko", "en"])("in %s stay where they are as the wider lines tab comes and goes", async (language) => {
    const { page, shot } = await ready(harness, 1280, {}, { language });
    await playing(page);
    await page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("subs"));
    const tabs = page.getByRole("tab");
    await tabs.first().waitFor();
    const boxes = () =>
      tabs.evaluateAll((els) => els.map((e) => e.getBoundingClientRect()).map((r) => `${Math.round(r.x)}+${Math.round(r.width)}`));
    const first = await boxes();
    for (const i of [1, 2, 0, 1]) {
      await tabs.nth(i).click();
      await expect.poll(boxes).toEqual(first);
    }
    await shot(`player-subs-tabs-lines-${language}`);
  });
});
