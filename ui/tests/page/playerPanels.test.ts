// The player's tool and list panels, against the stand-in bridge under the enforced CSP.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./browser";
import { callCount, engineCalls, playing, ready, WIDTHS, type W } from "./playerPage";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

const sets = (calls: Array<{ cmd: string; args: Record<string, unknown> }>) =>
  calls.filter((c) => c.cmd === "mpv_set").map((c) => [c.args.name, c.args.value]);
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
    const zoom = panel.getByRole("slider", { name: "확대 비율" });
    const box = (await zoom.boundingBox())!;
    await page.mouse.click(box.x + box.width - 1, box.y + box.height / 2);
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
    const bb = (await brightness.boundingBox())!;
    await page.mouse.click(bb.x + bb.width * 0.75, bb.y + bb.height / 2);
    const zero = panel.getByRole("button", { name: "밝기 0으로" });
    await page.waitForFunction(() => (window as unknown as W).__player.videoAdjust.v.brightness > 0);
    expect(await zero.textContent()).toMatch(/^\+\d+$/);
    expect(await zero.getAttribute("class")).not.toContain("dim");
    await zero.click();
    await page.waitForFunction(() => (window as unknown as W).__player.videoAdjust.v.brightness === 0);
    expect(await zero.getAttribute("class")).toContain("dim");
    await page.mouse.dblclick(bb.x + bb.width * 0.2, bb.y + bb.height / 2);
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
