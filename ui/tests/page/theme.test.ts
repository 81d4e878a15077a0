import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

// Records the root's theme and the ground colour as the first animation frame sees them.
const FIRST_FRAME = `requestAnimationFrame(() => {
  window.__firstFrame = {
    theme: document.documentElement.getAttribute("data-theme"),
    ground: getComputedStyle(document.documentElement).getPropertyValue("--ground").trim(),
  };
});`;

describe("themes", () => {
  it.each([
    [undefined, "dark", "midnight", "#14161b"],
    ["latte", "dark", "latte", "#e6e0d6"],
    ["system", "light", "latte", "#e6e0d6"],
    ["light", "dark", "latte", "#e6e0d6"],
    ["neon", "light", "midnight", "#14161b"],
  ] as const)("stored %j with a %s system paints %s from the first frame", async (stored, scheme, theme, ground) => {
    const open = await harness.open({
      bridge: shellBridge({}, { hold: ["settings_get"] }),
      storage: stored ? { "quen.theme": stored } : {},
      colorScheme: scheme,
    });
    await open.page.addInitScript(FIRST_FRAME);
    await open.page.goto(harness.server.url);
    await open.page.waitForFunction(() => "__firstFrame" in window);
    expect(await open.page.evaluate(() => (window as unknown as { __firstFrame: unknown }).__firstFrame)).toEqual({
      theme,
      ground,
    });
    expect(open.violations).toEqual([]);
  });

  it("follows the system while the setting is system, and stores the setting itself", async () => {
    const open = await harness.open({ bridge: shellBridge({ theme: "system" }), colorScheme: "light" });
    await open.page.goto(harness.server.url);
    await waitForMark(open.page, "quen:ready");
    const theme = () => open.page.evaluate(() => document.documentElement.dataset.theme);
    expect(await theme()).toBe("latte");
    await open.page.emulateMedia({ colorScheme: "dark" });
    await open.page.waitForFunction(() => document.documentElement.dataset.theme === "midnight");
    expect(await open.page.evaluate(() => localStorage.getItem("quen.theme"))).toBe("system");
  });

  it("switches to the stored setting's theme at start-up and paints each theme", async () => {
    const open = await harness.open({ bridge: shellBridge({ theme: "ocean" }), storage: { "quen.theme": "latte" } });
    await open.page.goto(harness.server.url);
    await waitForMark(open.page, "quen:ready");
    expect(await open.page.evaluate(() => document.documentElement.dataset.theme)).toBe("ocean");
    expect(await open.page.evaluate(() => localStorage.getItem("quen.theme"))).toBe("ocean");
    for (const id of ["midnight", "graphite", "ocean", "latte", "mist", "plum", "sage"]) {
      await open.page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), id);
      const surface = await open.page.evaluate(() => getComputedStyle(document.querySelector("main.card")!).backgroundImage);
      expect(surface).toContain("gradient");
      await open.shot(`theme-${id}`);
    }
    expect(open.violations).toEqual([]);
  });
});

describe("the theme picker", () => {
  it("picks by click and by arrow keys, wrapping around, with only the current option in the tab order", async () => {
    const open = await harness.open({ bridge: shellBridge({ theme: "sage" }) });
    const { page } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await probe(page);
    await page.evaluate(() => (window as unknown as { __mountThemePicker(): void }).__mountThemePicker());
    const group = page.getByRole("radiogroup", { name: "테마" });
    const checked = () => group.locator('[aria-checked="true"]').getAttribute("data-theme-id");
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    expect(await checked()).toBe("sage");
    expect(await group.locator('[tabindex="0"]').count()).toBe(1);
    await group.getByRole("radio", { name: /시스템/ }).click();
    expect(await checked()).toBe("system");
    await page.keyboard.press("ArrowRight");
    expect(await checked()).toBe("midnight");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    expect(await checked()).toBe("sage");
    await page.waitForFunction(() => document.documentElement.dataset.theme === "sage");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-theme-id"))).toBe("sage");
    expect(await page.evaluate(() => localStorage.getItem("quen.theme"))).toBe("sage");
    await open.shot("theme-picker");
    expect(await theme()).toBe("sage");
    expect(open.violations).toEqual([]);
  });
});
