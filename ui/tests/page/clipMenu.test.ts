// The clip button's menu over the player screen, against the stand-in bridge.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./browser";
import { playing, ready } from "./playerPage";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

describe("clip menu", () => {
  it.each([
    [12, 40, "0:00:12 – 0:00:40", true],
    [40, 25, "0:00:25 – 0:00:40", false],
  ])("for A %d and B %d shows %s and the GIF's 15 s note: %s", async (a, b, section, note) => {
    const { page } = await ready(harness);
    await playing(page, { abLoopA: a, abLoopB: b });
    await page.getByRole("button", { name: "구간 저장", exact: true }).click();
    const menu = page.getByRole("menu", { name: "구간 저장" });
    await menu.waitFor();
    expect(await menu.textContent()).toContain(section);
    const gif = menu.getByRole("menuitem", { name: /움짤/ });
    expect((await gif.textContent())!.includes("앞 15초만")).toBe(note);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
  });
});
