// The podcast screen against the stand-in bridge under the enforced CSP.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness, type OpenOptions } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

type W = {
  __probe: { nav: { go(v: string): void } };
  __fake: { calls: Array<{ cmd: string; args: Record<string, unknown> }>; release(cmd: string, value: unknown, index?: number): void; pendingNames(): string[] };
};

const show = (feedUrl: string, title: string, extra: Record<string, unknown> = {}) => ({
  feedUrl, title, author: "진행자", artwork: "", description: "<p>매주 <b>새 소식</b>을 전해요</p>", newCount: 1, speed: 1, skipSilence: false,
  lastRefreshed: 0, autoDownload: 0, cleanupDays: 0, notify: false, downloadCount: 0, ...extra,
});
const SHOWS = [show("https://feed.example/a.xml", "오늘의 뉴스 브리핑"), show("https://feed.example/b.xml", "밤의 음악")];
const day = 86_400_000;
const EPISODES = [
  { id: "e1", feedUrl: SHOWS[0]!.feedUrl, title: "1화 <i>첫</i> 이야기", description: "<p>설명</p>", pubDate: Date.now(), duration: 1800, audioUrl: "https://a.example/1.mp3", played: false, position: 0 },
  { id: "e2", feedUrl: SHOWS[0]!.feedUrl, title: "2화", description: "", pubDate: Date.now() - 3 * day, duration: 1800, audioUrl: "https://a.example/2.mp3", played: false, position: 600 },
  { id: "e3", feedUrl: SHOWS[0]!.feedUrl, title: "3화", description: "", pubDate: Date.now() - 20 * day, duration: 1200, audioUrl: "https://a.example/3.mp3", played: true, position: 0, localPath: "/data/podcasts/a/e3.mp3" },
];

async function ready(width: number, extra: OpenOptions["bridge"] = {}) {
  const open = await harness.open({
    width,
    height: 760,
    bridge: shellBridge({}, {
      ...extra,
      answers: { podcast_list: SHOWS, podcast_refresh: SHOWS, podcast_episodes: EPISODES, kbox_podcasts: [], history_list: [], podcast_downloads: [], ...extra?.answers },
    }),
  });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await probe(open.page);
  await open.page.evaluate(() => (window as unknown as W).__probe.nav.go("podcast"));
  await open.page.getByRole("table", { name: "에피소드" }).waitFor();
  return open;
}

describe("podcast screen", () => {
  it.each([1100, 640])("shows the subscriptions, the chosen show and its episodes at %i px", async (width) => {
    const { page, violations, shot } = await ready(width);
    await page.getByRole("heading", { name: "오늘의 뉴스 브리핑" }).waitFor();
    expect(await page.getByText("1화 <i>첫</i> 이야기").count()).toBe(1);
    expect(await page.getByRole("img", { name: "새 에피소드" }).count()).toBe(1);
    expect(await page.getByRole("img", { name: "다 들음" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "3화 저장됨 — 누르면 지울 수 있어요" }).count()).toBe(1);
    // The "off" word after a setting's name keeps the space before it.
    const chips = page.locator(".settings-row .chip");
    expect(await chips.nth(2).textContent()).toBe("새 에피소드 자동 저장 끔");
    expect(await chips.nth(3).textContent()).toBe("다 들으면 정리 끔");
    await shot(`podcast-${width}`);
    expect(violations).toEqual([]);
  });

  it("asks each show's feed once when the screen opens on stale shows", async () => {
    const stale = SHOWS.map((s) => ({ ...s, lastRefreshed: Date.now() - 2 * 3_600_000 }));
    const open = await harness.open({
      width: 1100,
      height: 760,
      bridge: shellBridge({}, {
        hold: ["podcast_episodes"],
        answers: { podcast_list: stale, podcast_refresh: stale, podcast_episodes: EPISODES, kbox_podcasts: [], history_list: [], podcast_downloads: [] },
      }),
    });
    const { page } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await probe(page);
    await page.evaluate(() => (window as unknown as W).__probe.nav.go("podcast"));
    const feeds = () => page.evaluate(() =>
      (window as unknown as W).__fake.calls.filter((c) => c.cmd === "podcast_episodes").map((c) => String(c.args.feedUrl)));
    await page.waitForFunction(() => (window as unknown as W).__fake.pendingNames().includes("podcast_episodes"));
    await page.waitForFunction(() => (window as unknown as W).__fake.calls.some((c) => c.cmd === "podcast_refresh"));
    // While the feed is being fetched the screen keeps waiting for that one answer.
    await page.getByRole("heading", { name: "오늘의 뉴스 브리핑" }).waitFor();
    const asked = await feeds();
    await page.evaluate((n) => {
      for (let i = 0; i < n; i++) (window as unknown as W).__fake.release("podcast_episodes", undefined, 0);
    }, asked.length);
    await page.getByRole("table", { name: "에피소드" }).waitFor();
    await page.getByRole("button", { name: "밤의 음악" }).click();
    await page.getByRole("heading", { name: "밤의 음악" }).waitFor();
    await page.waitForFunction((feed) =>
      (window as unknown as W).__fake.calls.some((c) => c.cmd === "podcast_episodes" && c.args.opened === true && c.args.feedUrl === feed), SHOWS[1]!.feedUrl);
    await page.evaluate(() => {
      const fake = (window as unknown as W).__fake;
      while (fake.pendingNames().includes("podcast_episodes")) fake.release("podcast_episodes", undefined);
    });
    await page.getByRole("table", { name: "에피소드" }).waitFor();
    expect(asked.filter((f) => f === SHOWS[0]!.feedUrl)).toHaveLength(1);
    // The list the user opened is asked once more after the preload, from the backend's store.
    const opened = await page.evaluate(() =>
      (window as unknown as W).__fake.calls.filter((c) => c.cmd === "podcast_episodes" && c.args.opened === true).map((c) => String(c.args.feedUrl)));
    expect(opened).toEqual([SHOWS[0]!.feedUrl, SHOWS[1]!.feedUrl]);
    const all = await feeds();
    expect(all.filter((f) => f === SHOWS[0]!.feedUrl).length).toBeLessThanOrEqual(2);
    expect(all.filter((f) => f === SHOWS[1]!.feedUrl).length).toBeLessThanOrEqual(2);
  });

  it("lines the welcome search's entries up beside their pictures", async () => {
    const entry = { feedUrl: "https://feed.example/c.xml", title: "새 쇼", author: "진행자", genre: "", artwork: "", episodes: 3 };
    const open = await harness.open({
      width: 1280,
      height: 760,
      bridge: shellBridge({}, { answers: { podcast_list: [], kbox_podcasts: [entry], history_list: [], podcast_downloads: [] } }),
    });
    const { page } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await probe(page);
    await page.evaluate(() => (window as unknown as W).__probe.nav.go("podcast"));
    const row = page.locator(".search .entry").first();
    await row.waitFor();
    // Where the title's text itself starts, not its box.
    const gap = await row.evaluate((el) => {
      const text = document.createRange();
      text.selectNodeContents(el.querySelector(".entry-title")!);
      return text.getBoundingClientRect().left - el.querySelector(".mg")!.getBoundingClientRect().right;
    });
    expect(gap).toBeLessThan(20);
  });

  it("keeps the second press when the first show setting fails after it", async () => {
    const { page } = await ready(1100, { hold: ["podcast_update"] });
    const speed = page.getByRole("button", { name: /^기본 속도 1\.0×/ });
    await speed.click();
    await page.getByRole("button", { name: /^기본 속도 1\.2×/ }).click();
    await page.getByRole("button", { name: /^기본 속도 1\.3×/ }).waitFor();
    await page.waitForFunction(() => (window as unknown as W).__fake.pendingNames().filter((n) => n === "podcast_update").length === 2);
    const feed = SHOWS[0]!.feedUrl;
    await page.evaluate((answer) => {
      const fake = (window as unknown as W).__fake;
      fake.release("podcast_update", answer, 1);
      fake.release("podcast_update", { error: "offline" }, 0);
    }, { ...SHOWS[0], feedUrl: feed, speed: 1.3 });
    await page.getByText("설정을 저장하지 못했어요").waitFor();
    expect(await page.getByRole("button", { name: /^기본 속도 1\.3×/ }).count()).toBe(1);
  });

  it("asks before unsubscribing a show with downloads and puts it back when the backend refuses", async () => {
    const withDownloads = [{ ...SHOWS[0]!, downloadCount: 2 }, SHOWS[1]!];
    const { page } = await ready(1100, { answers: { podcast_list: withDownloads, podcast_refresh: withDownloads, podcast_unsubscribe: { error: "busy" } } });
    await page.getByRole("button", { name: "오늘의 뉴스 브리핑" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "구독 취소…" }).click();
    await page.getByText("‘오늘의 뉴스 브리핑’ 구독을 취소할까요? 저장한 에피소드 2개도 함께 지워져요").waitFor();
    await page.getByRole("button", { name: "구독 취소하기" }).click();
    await page.getByText("구독을 취소하지 못했어요").waitFor();
    await page.getByRole("button", { name: "오늘의 뉴스 브리핑" }).waitFor();
    expect(await page.locator(".show-row").count()).toBe(2);
  });
});

describe("a long subscription list", () => {
  const MANY = Array.from({ length: 201 }, (_, i) => show(`https://feed.example/${i}.xml`, `쇼 ${String(i).padStart(3, "0")}`));
  type Fake = W["__fake"] & { calls: Array<{ cmd: string; args: Record<string, unknown> }> };
  const drawn = (page: import("playwright-core").Page) =>
    page.evaluate(() => [...document.querySelectorAll<HTMLElement>(".show-list [data-reorder-id]")].map((e) => e.dataset.reorderId!));

  it("draws only the shows near the view and saves a drag that carries one past them", async () => {
    const { page, errors } = await ready(1100, { answers: { podcast_list: MANY, podcast_refresh: MANY } });
    await page.getByRole("button", { name: "쇼 000" }).waitFor();
    const first = await drawn(page);
    expect(first.length).toBeGreaterThan(5);
    expect(first.length).toBeLessThan(40);
    expect(first).not.toContain(MANY[200]!.feedUrl);

    const row = (await page.getByRole("button", { name: "쇼 000" }).boundingBox())!;
    const list = (await page.locator(".subs").boundingBox())!;
    await page.mouse.move(row.x + row.width / 2, row.y + row.height / 2);
    await page.mouse.down();
    // Held at the list's bottom edge, the drag scrolls it until far rows are drawn.
    await page.mouse.move(row.x + row.width / 2, list.y + list.height - 4, { steps: 8 });
    await page.waitForFunction(() => document.querySelector('[data-reorder-id="https://feed.example/150.xml"]'), undefined, { timeout: 30_000 });
    await page.mouse.move(row.x + row.width / 2, list.y + list.height / 2, { steps: 4 });
    const target = page.locator('[data-reorder-id="https://feed.example/150.xml"]');
    await target.scrollIntoViewIfNeeded();
    const box = (await target.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height - 6, { steps: 4 });
    await page.waitForSelector('.drop-after[data-reorder-id="https://feed.example/150.xml"]');
    expect(await drawn(page)).not.toContain(MANY[0]!.feedUrl);
    await page.mouse.up();

    const expected = MANY.map((s) => s.feedUrl).filter((f) => f !== MANY[0]!.feedUrl);
    expected.splice(expected.indexOf(MANY[150]!.feedUrl) + 1, 0, MANY[0]!.feedUrl);
    await page.waitForFunction(() => (window as unknown as { __fake: Fake }).__fake.calls.some((c) => c.cmd === "settings_set" && "podcastOrder" in (c.args.patch as object)));
    const saved = await page.evaluate(() =>
      (window as unknown as { __fake: Fake }).__fake.calls.filter((c) => c.cmd === "settings_set").map((c) => (c.args.patch as { podcastOrder?: string[] }).podcastOrder).filter(Boolean));
    expect(saved).toEqual([expected]);
    // The list shows the order it saved: the moved show sits right after its target.
    await page.waitForFunction(() => {
      const ids = [...document.querySelectorAll<HTMLElement>(".show-list [data-reorder-id]")].map((e) => e.dataset.reorderId);
      const at = ids.indexOf("https://feed.example/150.xml");
      return at >= 0 && ids[at + 1] === "https://feed.example/0.xml";
    });
    expect(errors).toEqual([]);
  });
});

describe("a long episode list", () => {
  const LONG = Array.from({ length: 400 }, (_, i) => ({
    id: `x${i}`, feedUrl: SHOWS[0]!.feedUrl, title: `회차 ${i}`, description: i % 3 === 0 ? "<p>긴 설명</p>" : "", pubDate: Date.now() - i * day,
    duration: 1800, audioUrl: `https://a.example/${i}.mp3`, played: false, position: i % 5 === 0 ? 300 : 0,
  }));
  const drawn = (page: import("playwright-core").Page) =>
    page.evaluate(() => [...document.querySelectorAll(".episodes .tr .ep-title")].map((e) => e.textContent));

  it("keeps only the rows near the view after many presses of more, and counts what is left", async () => {
    const { page, errors } = await ready(1100, { answers: { podcast_episodes: LONG } });
    await page.getByText("회차 0", { exact: true }).waitFor();
    const more = page.locator(".more");
    for (let press = 1; press <= 10; press++) {
      await more.click();
      await page.getByText(`회차 ${30 * (press + 1) - 1}`, { exact: true }).waitFor();
    }
    expect(await more.textContent()).toBe("에피소드 더 보기 (70개)");
    const atEnd = await drawn(page);
    expect(atEnd).toContain("회차 329");
    expect(atEnd).not.toContain("회차 0");
    expect(atEnd.length).toBeLessThan(150);
    expect(await page.locator(".episodes").getAttribute("aria-rowcount")).toBe(String(330 + 1));
    // Back at the top the first rows are drawn again, in place, and the far ones are let go.
    await page.locator(".podcast .main").evaluate((el) => (el.scrollTop = 0));
    await page.getByText("회차 0", { exact: true }).waitFor();
    await page.waitForFunction(() => ![...document.querySelectorAll(".episodes .ep-title")].some((e) => e.textContent === "회차 329"));
    const top = await page.getByText("회차 0", { exact: true }).boundingBox();
    const main = (await page.locator(".podcast .main").boundingBox())!;
    expect(top!.y).toBeGreaterThan(main.y);
    expect(top!.y).toBeLessThan(main.y + main.height);
    expect(errors).toEqual([]);
  });
});
