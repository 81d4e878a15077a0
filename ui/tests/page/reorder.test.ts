// The reorder action under a real pointer and keyboard, and the monogram fallback.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

interface ListState { order: string[]; moves: unknown[]; enabled: boolean; action: { destroy(): void } }
interface W {
  __reorder: { mountList(ids: string[], axis: string): ListState; mountMonogram(props: Record<string, unknown>): void };
  __list: ListState;
}

async function openWithList(axis: string): Promise<Page> {
  const { page } = await harness.open({ bridge: shellBridge() });
  await page.goto(harness.server.url);
  await waitForMark(page, "quen:ready");
  await probe(page);
  await page.evaluate((a) => {
    const w = window as unknown as W;
    w.__list = w.__reorder.mountList(["a", "b", "c", "d"], a);
  }, axis);
  return page;
}

const state = (page: Page) =>
  page.evaluate(() => {
    const { order, moves } = (window as unknown as W).__list;
    return { order, moves };
  });

// Centre of the item with the id, offset by dx/dy.
async function at(page: Page, id: string, dx = 0, dy = 0) {
  const box = (await page.locator(`[data-reorder-id="${id}"]`).boundingBox())!;
  return { x: box.x + box.width / 2 + dx, y: box.y + box.height / 2 + dy };
}

describe("the reorder action", () => {
  it("drags a row below another, with ghost and marks while dragging, and swallows the release's click", async () => {
    const page = await openWithList("y");
    const from = await at(page, "a");
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    const to = await at(page, "c", 0, 10);
    await page.mouse.move(to.x, to.y, { steps: 5 });
    expect(
      await page.evaluate(() => ({
        ghost: document.querySelectorAll("body > .reorder-ghost").length,
        source: document.querySelector(".reorder-source")?.getAttribute("data-reorder-id"),
        reordering: document.getElementById("reorder-host")!.classList.contains("reordering"),
        after: document.querySelector(".drop-after")?.getAttribute("data-reorder-id"),
      })),
    ).toEqual({ ghost: 1, source: "a", reordering: true, after: "c" });
    await page.mouse.up();
    expect(await state(page)).toEqual({ order: ["b", "c", "a", "d"], moves: [["a", "c", true]] });
    expect(await page.locator(".reorder-ghost, .reorder-source, .drop-after, .drop-before, .reordering").count()).toBe(0);
    // The swallowing ends with the next task: a later click goes through.
    await page.waitForTimeout(20);
    await page.locator('[data-reorder-id="d"] button').click();
    expect((await state(page)).moves).toEqual([["a", "c", true], "click d"]);
  });

  it("treats 5 px as a click, and a drop on itself, outside every item or from a heart as nothing", async () => {
    const page = await openWithList("y");
    const b = await at(page, "b");
    await page.mouse.move(b.x, b.y);
    await page.mouse.down();
    await page.mouse.move(b.x + 3, b.y + 4);
    await page.mouse.up();
    expect((await state(page)).moves).toEqual(["click b"]);

    await page.mouse.move(b.x, b.y);
    await page.mouse.down();
    await page.mouse.move(b.x, b.y + 12, { steps: 3 });
    await page.mouse.up();
    expect((await state(page)).moves).toEqual(["click b"]);
    await page.mouse.move(b.x, b.y);
    await page.mouse.down();
    await page.mouse.move(b.x + 400, b.y + 300, { steps: 3 });
    await page.mouse.up();
    expect((await state(page)).moves).toEqual(["click b"]);
    const heart = (await page.locator('[data-reorder-id="a"] .heart').boundingBox())!;
    await page.mouse.move(heart.x + 2, heart.y + 2);
    await page.mouse.down();
    const d = await at(page, "d", 0, 10);
    await page.mouse.move(d.x, d.y, { steps: 4 });
    await page.mouse.up();
    expect(await state(page)).toEqual({ order: ["a", "b", "c", "d"], moves: ["click b"] });
  });

  it("moves tiles with Alt and the arrows, keeping the focus, and does nothing at the end or when disabled", async () => {
    const page = await openWithList("x");
    await page.locator('[data-reorder-id="d"] button').focus();
    await page.keyboard.press("Alt+ArrowRight");
    expect((await state(page)).order).toEqual(["a", "b", "c", "d"]);
    await page.locator('[data-reorder-id="b"] button').focus();
    await page.keyboard.press("Alt+ArrowLeft");
    expect((await state(page)).order).toEqual(["b", "a", "c", "d"]);
    await page.waitForFunction(() => document.activeElement?.textContent === "b");
    await page.keyboard.press("Alt+ArrowDown");
    expect((await state(page)).order).toEqual(["b", "a", "c", "d"]);
    await page.evaluate(() => ((window as unknown as W).__list.enabled = false));
    await page.keyboard.press("Alt+ArrowRight");
    expect((await state(page)).order).toEqual(["b", "a", "c", "d"]);
  });

  it("ends a running drag on destroy without moving", async () => {
    const page = await openWithList("y");
    const a = await at(page, "a");
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    const c = await at(page, "c");
    await page.mouse.move(c.x, c.y, { steps: 4 });
    await page.evaluate(() => (window as unknown as W).__list.action.destroy());
    await page.mouse.up();
    expect(await state(page)).toEqual({ order: ["a", "b", "c", "d"], moves: [] });
    expect(await page.locator(".reorder-ghost, .drop-before, .drop-after").count()).toBe(0);
  });
});

describe("Monogram", () => {
  it("shows its text in the same square when the image fails", async () => {
    const { page, shot } = await harness.open({ bridge: shellBridge() });
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await probe(page);
    await page.evaluate(() => (window as unknown as W).__reorder.mountMonogram({ src: "/missing.png", name: "kbs", size: 60 }));
    await page.waitForFunction(() => document.querySelector(".mg-host .mg")?.textContent?.trim() === "KBS");
    const look = await page.evaluate(() => {
      const el = document.querySelector<HTMLElement>(".mg-host .mg")!;
      const r = el.getBoundingClientRect();
      return { w: r.width, h: r.height, img: el.querySelectorAll("img").length, hidden: el.getAttribute("aria-hidden"), font: getComputedStyle(el).fontSize };
    });
    expect(look).toEqual({ w: 60, h: 60, img: 0, hidden: "true", font: "16px" });
    await shot("monogram-fallback");
  });
});
