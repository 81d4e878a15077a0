// The radio screen against the stand-in bridge under the enforced CSP.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { probe, shellBridge, startHarness, waitForMark, type Harness, type OpenOptions } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

type W = {
  __probe: { nav: { go(v: string): void } };
  __fake: {
    calls: Array<{ cmd: string; args: Record<string, unknown> }>;
    release(cmd: string, value: unknown, index?: number): void;
    pendingNames(): string[];
  };
};

// A 1x1 transparent PNG.
const PIXEL_PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");

const station = (id: string, name: string, genre: string, frequency = "") => ({
  id, name, streamUrl: `https://radio.example/${id}`, source: "kbox", frequency, genre, country: "KR", favicon: "", homepage: "", codec: "", bitrate: 0, now: "",
});
const STATIONS = [
  station("s1", "KBS 클래식 FM", "클래식", "93.1"),
  station("s2", "<b>굵은</b> 방송 <img src=x onerror=alert(1)>", "음악", "89.1"),
  station("s3", "CBS 음악FM", "", "93.9"),
  station("s4", "TBS 교통방송", "교통", "95.1"),
];

async function ready(width: number, settings: Record<string, unknown> = {}, extra: OpenOptions["bridge"] = {}, init?: () => void) {
  const open = await harness.open({
    width,
    height: 760,
    bridge: shellBridge(settings, {
      ...extra,
      answers: {
        radio_stations: STATIONS, history_list: [], record_status: { recording: false, path: null, title: null, started: null, saved: null, reason: null },
        recordings_list: [], mpv_command: null, mpv_set: null, ...extra?.answers,
      },
    }),
  });
  if (init) await open.context.addInitScript(init);
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await probe(open.page);
  await open.page.evaluate(() => (window as unknown as W).__probe.nav.go("radio"));
  await open.page.getByRole("tablist", { name: "라디오 종류" }).waitFor();
  return open;
}

const columns = (page: Page) =>
  page.locator(".list-area .grid").first().evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);

describe("radio screen", () => {
  it("shows station logos through the backend's picture route; the policy refuses an outside picture", async () => {
    const hits: string[] = [];
    const logos = createServer((req, res) => {
      hits.push(req.url ?? "");
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end(PIXEL_PNG);
    });
    await new Promise<void>((done) => logos.listen(0, "127.0.0.1", done));
    try {
      const origin = `http://127.0.0.1:${(logos.address() as AddressInfo).port}`;
      const stations = STATIONS.map((s) => ({ ...s, favicon: `${origin}/${s.id}.png` }));
      // Every picture address the page puts in the document, even one that fails at once.
      const { page, violations } = await ready(1600, {}, { answers: { radio_stations: stations } }, () => {
        const seen: string[] = ((window as unknown as { __imgs: string[] }).__imgs = []);
        new MutationObserver((records) => {
          for (const r of records)
            for (const node of r.addedNodes)
              if (node instanceof Element)
                for (const img of node.matches("img") ? [node] : node.querySelectorAll("img")) seen.push(img.getAttribute("src") ?? "");
        }).observe(document, { childList: true, subtree: true });
      });
      await page.locator(".list-area").getByRole("button", { name: "KBS 클래식 FM 듣기" }).waitFor();
      await page.waitForFunction(() => (window as unknown as { __imgs: string[] }).__imgs.length >= 4);
      const seen = await page.evaluate(() => (window as unknown as { __imgs: string[] }).__imgs);
      for (const s of stations)
        expect(seen).toContain(`voduzer://remote/52/${encodeURIComponent(s.favicon)}`);
      expect(seen.filter((src) => src.startsWith("http"))).toEqual([]);

      // A picture put in the page straight from outside is refused by the policy, never fetched.
      const direct = await page.evaluate((url) => new Promise<string>((done) => {
        const img = document.createElement("img");
        img.onload = () => done("loaded");
        img.onerror = () => done("refused");
        img.src = url;
        document.body.append(img);
      }), `${origin}/direct.png`);
      expect(direct).toBe("refused");
      expect(violations.some((v) => v.startsWith("img-src") && v.includes(`${origin}/direct.png`))).toBe(true);
      expect(hits).toEqual([]);
    } finally {
      await new Promise((done) => logos.close(done));
    }
  });

  it.each([
    [1600, 3],
    [1180, 2],
    [760, 2],
    [460, 1],
  ])("lays the stations out at %i px", async (width, cols) => {
    const { page, violations, shot } = await ready(width);
    await page.locator(".list-area").getByRole("button", { name: "KBS 클래식 FM 듣기" }).waitFor();
    await shot(`radio-kbox-${width}`);
    // The grid follows the list area's own width: 3 columns, 2 at 760 px or less, 1 at 460 or less.
    const area = await page.locator(".list-area").evaluate((el) => (el as HTMLElement).clientWidth);
    expect(await columns(page)).toBe(area <= 460 ? 1 : area <= 760 ? 2 : 3);
    expect(await columns(page)).toBeLessThanOrEqual(cols);
    expect(violations).toEqual([]);
  });

  it.each([480, 640])("puts the panel under the list in a %i px window", async (width) => {
    const { page, violations, shot } = await ready(width);
    await page.locator(".list-area").getByRole("button", { name: "KBS 클래식 FM 듣기" }).waitFor();
    const [card, list, panel] = await Promise.all(
      ["main.card", ".list-area", ".radio-panel"].map((s) => page.locator(s).evaluate((el) => el.getBoundingClientRect().toJSON())),
    );
    expect(list.width).toBeGreaterThanOrEqual(card.width - 1);
    expect(panel.top).toBeGreaterThanOrEqual(list.bottom - 1);
    await page.locator(".radio-panel").scrollIntoViewIfNeeded();
    await shot(`radio-narrow-${width}`);
    expect(violations).toEqual([]);
  });

  type Box = { top: number; bottom: number; x: number; y: number };
  it("centres the panel's art, logo and rings in their box", async () => {
    const { page } = await ready(1600);
    const boxes = await page.locator(".radio-panel .art").evaluate((art) =>
      [art, ...art.querySelectorAll(".logo, .ring, .halo")].map((el) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, x: r.left + r.width / 2, y: r.top + r.height / 2 };
      }),
    );
    const [art, logo, ...rest] = boxes as [Box, Box, ...Box[]];
    expect(logo.top).toBeGreaterThanOrEqual(art.top);
    expect(logo.bottom).toBeLessThanOrEqual(art.bottom);
    for (const b of [logo, ...rest]) {
      expect(Math.abs(b.x - art.x)).toBeLessThan(1);
      expect(Math.abs(b.y - art.y)).toBeLessThan(1);
    }
  });

  it("shows a station name holding markup as plain text", async () => {
    const { page, errors } = await ready(1280);
    const name = STATIONS[1]!.name;
    const tile = page.getByRole("button", { name: `${name} 듣기` });
    await tile.waitFor();
    expect(await tile.locator(".name").textContent()).toBe(name);
    expect(await page.locator(".list-area b, .list-area img[src=x]").count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it("offers the hidden-stations button when every station is hidden", async () => {
    const { page, shot } = await ready(1280, { stationHidden: STATIONS.map((s) => s.id) });
    await page.getByText("방송이 아직 없어요").waitFor();
    const unhide = page.getByRole("button", { name: "숨긴 방송 4개" });
    await unhide.click();
    await shot("radio-all-hidden");
    await page.getByRole("menuitem", { name: "모두 다시 보이기" }).click();
    await page.locator(".list-area").getByRole("button", { name: "KBS 클래식 FM 듣기" }).waitFor();
  });

  it("draws only the tiles near the view of a thousand stations, in the list and in a world search", async () => {
    const many = Array.from({ length: 1_000 }, (_, i) => station(`m${i}`, `방송 ${i}`, "음악"));
    const { page } = await ready(1180, {}, { answers: { radio_stations: many, radio_search: many } });
    const tiles = () => page.locator(".list-area .grid .tile").count();
    await page.locator(".list-area .grid").getByRole("button", { name: "방송 0 듣기" }).waitFor();
    expect(await tiles()).toBeLessThan(80);
    await page.locator(".list-area").evaluate((box) => (box.scrollTop = box.scrollHeight));
    await page.locator(".list-area .grid").getByRole("button", { name: "방송 999 듣기" }).waitFor();
    expect(await tiles()).toBeLessThan(80);

    await page.getByRole("tab", { name: /세계 라디오/ }).click();
    await page.getByRole("searchbox", { name: "세계 라디오 찾기" }).fill("jazz");
    await page.locator(".list-area .grid").getByRole("button", { name: "방송 0 듣기" }).waitFor();
    expect(await tiles()).toBeLessThan(80);
    await page.locator(".list-area").evaluate((box) => (box.scrollTop = box.scrollHeight));
    await page.locator(".list-area .grid").getByRole("button", { name: "방송 999 듣기" }).waitFor();
    expect(await tiles()).toBeLessThan(80);
  });

  it("takes only the latest of two world searches when their answers come back in reverse order", async () => {
    const { page, shot } = await ready(1180, {}, { hold: ["radio_search"] });
    await page.getByRole("tab", { name: /세계 라디오/ }).click();
    const field = page.getByRole("searchbox", { name: "세계 라디오 찾기" });
    await field.fill("jazz");
    await page.waitForFunction(() => (window as unknown as W).__fake.pendingNames().length === 1);
    await field.fill("news");
    await page.waitForFunction(() => (window as unknown as W).__fake.pendingNames().length === 2);
    const queries = await page.evaluate(() =>
      (window as unknown as W).__fake.calls.filter((c) => c.cmd === "radio_search").map((c) => c.args.query),
    );
    expect(queries).toEqual(["jazz", "news"]);
    await page.evaluate(([a, b]) => {
      const fake = (window as unknown as W).__fake;
      fake.release("radio_search", [b], 1);
      fake.release("radio_search", [a], 0);
    }, [
      { ...station("w1", "Jazz FM", "jazz"), source: "radio-browser", country: "GB" },
      { ...station("w2", "News Radio", "news"), source: "radio-browser", country: "US" },
    ]);
    await page.getByRole("button", { name: "News Radio 듣기" }).waitFor();
    await page.waitForTimeout(100);
    expect(await page.getByRole("button", { name: "Jazz FM 듣기" }).count()).toBe(0);
    await shot("radio-world-1180");
  });

  it("asks for the recordings once when their tab opens", async () => {
    const entry = { path: "/home/u/Music/Quen 녹음/KBS.mp3", name: "KBS.mp3", size: 1_600_000, duration: 65, created: Date.now() };
    const { page } = await ready(1280, {}, { hold: ["recordings_list"], answers: { recordings_list: [entry] } });
    await page.getByRole("tab", { name: /녹음함/ }).click();
    await page.waitForFunction(() => (window as unknown as W).__fake.pendingNames().includes("recordings_list"));
    await page.evaluate(() => {
      const fake = (window as unknown as W).__fake;
      while (fake.pendingNames().includes("recordings_list")) fake.release("recordings_list", undefined);
    });
    await page.getByRole("list", { name: "녹음한 방송" }).getByRole("listitem").waitFor();
    const asked = await page.evaluate(() => (window as unknown as W).__fake.calls.filter((c) => c.cmd === "recordings_list").length);
    expect(asked).toBe(1);
  });

  it("plays a station from its tile and records it from the panel", async () => {
    const entry = { path: "/home/u/Music/Quen 녹음/KBS.mp3", name: "KBS.mp3", size: 1_600_000, duration: 65, created: Date.now() };
    const { page, shot } = await ready(1280, {}, {
      answers: {
        mpv_command_async: 1,
        record_start: { recording: true, path: "/x", title: "KBS 클래식 FM", started: Date.now(), saved: null, reason: null },
        record_stop: entry,
        recordings_list: [entry],
      },
    });
    await page.locator(".list-area").getByRole("button", { name: "KBS 클래식 FM 듣기" }).click();
    const loads = await page.evaluate(() =>
      (window as unknown as W).__fake.calls.filter((c) => c.cmd === "mpv_command" && (c.args.args as string[])[0] === "loadfile").map((c) => (c.args.args as string[])[1]),
    );
    expect(loads).toEqual(["https://radio.example/s1"]);
    await page.evaluate(() => {
      const w = window as unknown as { __player: { player: Record<string, unknown> } };
      Object.assign(w.__player.player, { idle: false, paused: false, loading: false, cacheTime: 120, timePos: 119 });
    });
    const panel = page.getByRole("complementary", { name: "지금 듣는 중" });
    await panel.getByRole("heading", { name: "KBS 클래식 FM" }).waitFor();
    await page.locator(".list-area").getByRole("button", { name: "KBS 클래식 FM 일시정지" }).waitFor();
    await panel.getByRole("button", { name: "녹음" }).click();
    await panel.getByText(/^REC/).waitFor();
    await page.getByText("녹음을 시작했어요").waitFor();
    await shot("radio-recording-1280");
    await panel.getByRole("button", { name: /^녹음 멈추기/ }).click();
    await page.getByText("녹음함에 저장했어요 · KBS.mp3").waitFor();
    // The stopped recording is listed before the tab asks the backend again.
    expect(await page.locator("#radio-tab-rec .count").textContent()).toBe("1");
    await page.getByRole("tab", { name: /녹음함/ }).click();
    const row = page.getByRole("list", { name: "녹음한 방송" }).getByRole("listitem");
    expect(await row.count()).toBe(1);
    expect(await row.locator(".meta").textContent()).toMatch(/ · 1:05 · 1\.5 MB$/);
  });
});
