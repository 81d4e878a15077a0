// The now-playing bar under the content, against the stand-in bridge under the enforced CSP.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

type P = Record<string, any>;
type W = { __player: P; __fake: { calls: Array<{ cmd: string; args: Record<string, unknown> }> } };

const stations = [
  { id: "s1", name: "KBS 클래식 FM", streamUrl: "https://radio.example/s1", source: "kbox", frequency: "93.1", genre: "클래식", country: "KR", favicon: "", homepage: "", codec: "", bitrate: 0, now: "" },
];

async function ready(width: number) {
  const open = await harness.open({
    width,
    height: 720,
    bridge: shellBridge(
      { radioFavorites: ["s1"] },
      { answers: { mpv_command: null, mpv_set: null, mpv_command_async: 1, radio_stations: stations, history_list: [] } },
    ),
  });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await probe(open.page);
  return open;
}

async function playing(page: Page, state: Record<string, unknown>) {
  await page.evaluate((state) => {
    const { player } = (window as unknown as W).__player;
    Object.assign(player, { error: null, idle: false, loading: false, stage: null, ...state });
  }, state);
  await page.getByRole("region", { name: "지금 재생 중" }).waitFor();
}

const seeks = (page: Page) =>
  page.evaluate(() =>
    (window as unknown as W).__fake.calls.filter((c) => c.cmd === "mpv_command_async" && (c.args.args as string[])[0] === "seek").map((c) => Number((c.args.args as string[])[1])),
  );

describe("now-playing bar", () => {
  it.each([1280, 1180])("shows a radio stream 20 s behind its edge at %i px, seeking only on release", async (width) => {
    const { page, violations, shot } = await ready(width);
    await page.evaluate(() => (window as unknown as { __quen: { hub: { stations: { load(f: boolean): Promise<void> } } } }).__quen.hub.stations.load(true));
    await playing(page, {
      url: "https://radio.example/s1", title: "KBS 클래식 FM", kind: "radio", source: "", paused: true, seekable: true,
      duration: 0, timePos: 1000, cacheTime: 1020, volume: 130,
    });
    const bar = page.getByRole("region", { name: "지금 재생 중" });
    await bar.getByText("KBS 클래식 FM · 타임시프트").waitFor();
    expect(await bar.getByRole("button", { name: "즐겨찾기 해제" }).getAttribute("aria-pressed")).toBe("true");
    const live = bar.getByRole("button", { name: "실시간으로 이동" });
    expect(await live.isEnabled()).toBe(true);
    const shift = bar.getByRole("slider", { name: "타임시프트" });
    expect(await shift.getAttribute("aria-valuetext")).toBe("0:20 늦게");
    expect(await shift.getAttribute("aria-valuenow")).toBe("99");
    const volume = bar.getByRole("slider", { name: "음량" });
    expect(await volume.getAttribute("aria-valuenow")).toBe("100");
    expect(await volume.getAttribute("aria-valuetext")).toBe("130%");
    await shot(`nowplaying-radio-${width}`);

    const box = (await shift.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 2, box.y + box.height / 2, { steps: 3 });
    expect(await seeks(page)).toEqual([]);
    await page.mouse.up();
    // Near the left end: 1020 s buffered less most of the window is below 0, so 0.
    expect(await seeks(page)).toEqual([0]);
    expect(violations).toEqual([]);
  });

  const video = { url: "/media/clip.mkv", title: "A long film title that will not fit", kind: "video", duration: 600, timePos: 30 };
  const radio = { url: "https://radio.example/s1", title: "KBS 클래식 FM", kind: "radio", seekable: true, duration: 0, timePos: 1000, cacheTime: 1020 };
  it.each([
    [480, "video", video],
    [640, "video", video],
    [900, "video", video],
    [480, "radio", radio],
  ])("keeps every control clear of the others at %i px for a %s", async (width, kind, state) => {
    const { page, violations, shot } = await ready(width);
    if (kind === "radio")
      await page.evaluate(() => (window as unknown as { __quen: { hub: { stations: { load(f: boolean): Promise<void> } } } }).__quen.hub.stations.load(true));
    await playing(page, { ...state, paused: false });
    const bar = page.getByRole("region", { name: "지금 재생 중" });
    const problems = await bar.evaluate((root) => {
      const out: string[] = [];
      const edge = root.getBoundingClientRect();
      for (const el of root.querySelectorAll<HTMLElement>("button, [role=slider]")) {
        const r = el.getBoundingClientRect();
        if (r.width === 0) continue;
        const name = el.getAttribute("aria-label") ?? el.textContent;
        const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        if (!hit || !(el.contains(hit) || hit.contains(el))) out.push(`${name} is covered`);
        if (r.left < edge.left || r.right > edge.right) out.push(`${name} leaves the bar`);
      }
      const cover = root.querySelector<HTMLElement>(".mg")!;
      if (cover.scrollWidth > cover.clientWidth) out.push(`the cover's letters run ${cover.scrollWidth - cover.clientWidth} px past it`);
      const title = root.querySelector(".title")!.getBoundingClientRect();
      if (title.width < 40) out.push(`the title has ${title.width} px`);
      return out;
    });
    expect(problems).toEqual([]);
    await shot(`nowplaying-${kind}-${width}`);
    expect(violations).toEqual([]);
  });

  it("sets the volume from a press in the slider's middle and by the wheel, without scrolling", async () => {
    const { page } = await ready(1280);
    await playing(page, { url: "/media/a.mp3", title: "a.mp3", kind: "audio", paused: true, duration: 200, timePos: 50, volume: 130 });
    const bar = page.getByRole("region", { name: "지금 재생 중" });
    const volume = bar.getByRole("slider", { name: "음량" });
    const box = (await volume.boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    expect(await page.evaluate(() => (window as unknown as W).__player.player.volume)).toBeCloseTo(50, 0);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -100);
    await page.waitForFunction(() => Math.round((window as unknown as W).__player.player.volume) === 55);
    // Kept like every other volume control: through the deferred settings save.
    const saved = () =>
      page.evaluate(() =>
        (window as unknown as W).__fake.calls.filter((c) => c.cmd === "settings_set").map((c) => (c.args.patch as { volume?: number }).volume),
      );
    await page.waitForFunction(() => (window as unknown as W).__fake.calls.some((c) => c.cmd === "settings_set" && (c.args.patch as { volume?: number }).volume === 55));
    expect(await saved()).toEqual([55]);
    await bar.getByRole("button", { name: "음소거" }).click();
    expect(await page.evaluate(() => (window as unknown as W).__player.player.mute)).toBe(true);
    expect(await bar.getByRole("button", { name: "15초 뒤로" }).isEnabled()).toBe(true);
    expect(await bar.getByRole("button", { name: "30초 앞으로" }).isEnabled()).toBe(true);
    expect(await bar.getByRole("slider", { name: "재생 위치" }).getAttribute("aria-valuetext")).toBe("0:50 / 3:20");
  });

  it("opens the sleep-timer menu with Off ticked, and Escape closes only the menu", async () => {
    const { page } = await ready(1280);
    await playing(page, { url: "/media/a.mp3", title: "a.mp3", kind: "audio", paused: true, duration: 200, timePos: 50 });
    const bar = page.getByRole("region", { name: "지금 재생 중" });
    await bar.getByRole("button", { name: "취침 타이머" }).click();
    const menu = page.getByRole("menu", { name: "취침 타이머" });
    await menu.waitFor();
    expect(await menu.getByRole("menuitemradio", { name: "끄기" }).getAttribute("aria-checked")).toBe("true");
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toContain("15분 뒤 끄기");
    await page.keyboard.press("ArrowUp");
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toContain("끄기");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("취침 타이머");
    expect(await bar.isVisible()).toBe(true);
  });
});
