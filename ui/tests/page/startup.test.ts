import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

describe("smoke", () => {
  it("boots", async () => {
    const { page, violations, errors, shot } = await harness.open({
      bridge: { answers: { settings_get: { startMode: "home" }, window_reveal: null, app_launch_args: [], app_launch_action: null } },
    });
    await page.goto(harness.server.url);
    await page.waitForFunction(() => performance.getEntriesByName("quen:ready").length > 0);
    await shot("smoke");
    console.log(await page.evaluate(() => (window as any).__fake.names()));
    expect(violations).toEqual([]);
    expect(errors).toEqual([]);
  });
});
