// The first start's welcome screen and its start picker in the built page under its CSP.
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
    ops: string[];
    release(cmd: string, value?: unknown, index?: number): void;
    pendingNames(): string[];
  };
  __quen: { nav: { view: string; playerOpen: boolean } };
}

async function welcome(width = 1280, extra: { hold?: string[]; settings?: Record<string, unknown> } = {}) {
  const open = await harness.open({
    width,
    height: 800,
    bridge: shellBridge(
      { startMode: "ask", ...extra.settings },
      { hold: extra.hold, answers: { assoc_setup: { registered: true, quen: [], other: [], verbs: true }, history_list: [], live_channels: [] } },
    ),
  });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await open.page.locator(".welcome").waitFor();
  return open;
}

const calls = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as W).__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const selected = (page: Page) => page.locator('.picker [role="radio"][aria-checked="true"]').getAttribute("data-mode");
const columns = (page: Page) =>
  page.locator(".picker").evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);

describe("the welcome screen", () => {
  it.each([
    [1280, 5],
    [760, 5],
    [640, 3],
  ])("at %i px lays the picker out %i to a row, with its own strip and window buttons", async (width, perRow) => {
    const { page, shot, violations, errors } = await welcome(width);
    expect(await page.locator(".frame").count()).toBe(0);
    expect(await page.locator(".welcome .strip[data-drag-region]").count()).toBe(1);
    expect(await page.getByRole("button", { name: "닫기" }).isVisible()).toBe(true);
    expect(await page.getByRole("heading").textContent()).toBe("Quen을 어떻게 쓰실 건가요?");
    expect(await columns(page)).toBe(perRow);
    expect(await selected(page)).toBe("home");
    expect(await page.getByRole("button", { name: "‘홈’으로 시작하기" }).isVisible()).toBe(true);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > innerWidth);
    expect(overflow).toBe(false);
    await shot(`welcome-${width}`);
    expect(violations).toEqual([]);
    expect(errors).toEqual([]);
  });

  it("switches the language at once from the top strip", async () => {
    const { page, shot } = await welcome();
    await page.getByRole("button", { name: "English" }).click();
    await page.getByRole("heading", { name: "How will you use Quen?" }).waitFor();
    expect(await calls(page, "settings_set")).toEqual([{ patch: { language: "en" } }]);
    expect(await page.getByRole("button", { name: "English" }).getAttribute("aria-pressed")).toBe("true");
    expect(await page.getByRole("button", { name: "English" }).getAttribute("lang")).toBe("en-US");
    await shot("welcome-english");
    await page.getByRole("button", { name: "日本語" }).click();
    await page.waitForFunction(() => document.documentElement.lang === "ja-JP");
  });

  it("moves the choice with the arrow keys, wrapping both ways, and names it on the start button", async () => {
    const { page } = await welcome();
    await page.locator('.picker [data-mode="home"]').focus();
    await page.keyboard.press("ArrowLeft");
    expect(await selected(page)).toBe("radio");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-mode"))).toBe("radio");
    await page.keyboard.press("ArrowRight");
    expect(await selected(page)).toBe("home");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    expect(await selected(page)).toBe("music");
    await page.keyboard.press("ArrowUp");
    expect(await selected(page)).toBe("player");
    expect(await page.locator('.picker [tabindex="0"]').getAttribute("data-mode")).toBe("player");
    await page.locator('.picker [data-mode="tv"]').click();
    expect(await page.getByRole("button", { name: "‘TV’로 시작하기" }).isVisible()).toBe(true);
  });

  it("runs a double press once, stores the mode and the layout, and leaves for the home screen", async () => {
    const { page, shot } = await welcome(1280, { hold: ["settings_set"] });
    await page.getByText("팟플레이어 단축키 그대로 쓰기").click();
    const start = page.getByRole("button", { name: "‘홈’으로 시작하기" });
    await start.click();
    await page.waitForFunction(() => (window as unknown as W).__fake.pendingNames().length === 2);
    expect(await start.isDisabled()).toBe(true);
    await start.click({ force: true });
    await shot("welcome-busy");
    const patches = (await calls(page, "settings_set")).map((a) => a.patch);
    expect(patches).toHaveLength(2);
    expect(patches[0]).toMatchObject({ keymap: "potplayer" });
    expect(patches[1]).toEqual({ startMode: "home" });
    expect(await calls(page, "assoc_setup")).toHaveLength(1);
    await page.evaluate(() => {
      const fake = (window as unknown as W).__fake;
      fake.release("settings_set");
      fake.release("settings_set");
    });
    await page.locator(".frame").waitFor();
    expect(await page.evaluate(() => (window as unknown as W).__quen.nav.view)).toBe("home");
    expect(await calls(page, "settings_set")).toHaveLength(2);
  });

  it("shows on the home screen what was watched while it was up, reading the history again", async () => {
    const { page } = await welcome(1280, { hold: ["history_list"] });
    const pending = () => page.evaluate(() => (window as unknown as W).__fake.pendingNames().filter((n) => n === "history_list").length);
    const releaseAll = (value: unknown) =>
      page.evaluate((v) => {
        const fake = (window as unknown as W).__fake;
        while (fake.pendingNames().includes("history_list")) fake.release("history_list", v);
      }, value);
    // A file played from the command line: the history was read, and then changed, before the
    // home screen existed.
    await page.evaluate(async () => {
      const quen = (window as unknown as { __quen: { hub: { history: { load(force?: boolean): Promise<void> } } } }).__quen;
      void quen.hub.history.load(true);
    });
    await expect.poll(pending).toBeGreaterThan(0);
    await releaseAll([]);
    await page.getByRole("button", { name: "‘홈’으로 시작하기" }).click();
    await page.locator(".frame").waitFor();
    await expect.poll(pending).toBeGreaterThan(0);
    const watched = { id: "h1", url: "/media/Watched Film.mkv", title: "Watched Film", kind: "video", position: 30, duration: 600, updatedAt: Date.now() };
    await releaseAll([watched]);
    await page.locator(".home").getByText("Watched Film").first().waitFor();
  });

  it.each([
    ["홈", ".frame", 'nav [aria-current="page"]'],
    ["플레이어", ".player", ".player"],
  ])("leaves the focus on the screen it starts (%s) after Enter on the start button", async (name, layer, focused) => {
    const { page } = await welcome();
    if (name !== "홈") await page.locator(`.picker [data-mode="player"]`).click();
    await page.getByRole("button", { name: `‘${name}’${name === "홈" ? "으로" : "로"} 시작하기` }).focus();
    await page.keyboard.press("Enter");
    await page.locator(layer).waitFor();
    await page.waitForFunction((sel) => document.activeElement !== null && document.activeElement === document.querySelector(sel), focused, { timeout: 5000 });
  });

  it("skips the file association when its box is cleared, and 'player' opens the player only", async () => {
    const { page } = await welcome();
    await page.getByText("영상과 음악 파일을 Quen으로 열기").click();
    await page.locator('.picker [data-mode="player"]').click();
    await page.getByRole("button", { name: "‘플레이어’로 시작하기" }).click();
    await page.waitForFunction(() => (window as unknown as W).__quen.nav.view === "launcher");
    expect(await page.evaluate(() => (window as unknown as W).__quen.nav.playerOpen)).toBe(true);
    expect(await calls(page, "assoc_setup")).toEqual([]);
    expect((await calls(page, "settings_set")).map((a) => a.patch)).toEqual([{ startMode: "player" }]);
    const loads = (await calls(page, "mpv_command")).filter((a) => (a.args as string[])[0] === "loadfile");
    expect(loads).toEqual([]);
  });

  it("reaches the stand-in's window operations from its buttons", async () => {
    const { page } = await welcome();
    await page.getByRole("button", { name: "최소화" }).click();
    await page.getByRole("button", { name: "최대화" }).click();
    await page.getByRole("button", { name: "닫기" }).click();
    const ops = await page.evaluate(() => (window as unknown as W).__fake.ops);
    expect(ops).toEqual(expect.arrayContaining(["window.minimize", "window.toggle_maximize", "window.close"]));
    await page.locator(".strip").dispatchEvent("pointerdown", { button: 0, detail: 1 });
    expect(await page.evaluate(() => (window as unknown as W).__fake.ops)).toContain("window.start_dragging");
  });
});
