import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fakeCalls, probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

const FONT_FIRST: Record<string, string> = {
  "ko-KR": '"Malgun Gothic"',
  "en-US": '"Malgun Gothic"',
  "ja-JP": '"Yu Gothic UI"',
  "zh-CN": '"Microsoft YaHei UI"',
};

describe("languages", () => {
  it.each([
    ["ko", "ko-KR", "홈", "주 메뉴", "검색하거나 주소 붙여넣기"],
    ["en", "en-US", "Home", "Main menu", "Search or paste an address"],
    ["ja", "ja-JP", "ホーム", "メインメニュー", "検索またはアドレスを貼り付け"],
    ["zh", "zh-CN", "主页", "主菜单", "搜索或粘贴地址"],
  ])("starts in %s", async (language, tag, home, menu, search) => {
    const open = await harness.open({ bridge: shellBridge({ language }) });
    await open.page.goto(harness.server.url);
    await waitForMark(open.page, "quen:shown");
    const page = open.page;
    expect(await page.evaluate(() => document.documentElement.lang)).toBe(tag);
    await page.getByRole("navigation", { name: menu }).getByRole("button", { name: home, exact: true }).waitFor();
    expect(await page.locator(".search .truncate").textContent()).toBe(search);
    const font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    expect(font.split(",").slice(0, 2).map((s) => s.trim())).toEqual(["Pretendard", FONT_FIRST[tag]]);
    expect(await fakeCalls(page)).not.toContain("i18n_resolve");
    // The first screen shows from its own texts, before the whole tables: none may be missing.
    await waitForMark(page, "quen:ready");
    const korean = (await page.locator("body").innerText()).match(/[\uac00-\ud7a3][^\n]*/g) ?? [];
    expect(language === "ko" ? [] : korean).toEqual([]);
    expect(open.violations).toEqual([]);
    await open.shot(`language-${language}`);
  });

  it("breaks Korean lines only between words", async () => {
    const open = await harness.open({ width: 700, height: 900, bridge: shellBridge({ language: "ko" }) });
    const { page } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await page.locator('.sidebar [data-view="settings"]').click();
    await page.getByRole("heading", { name: "설정", level: 1 }).waitFor();
    // Every Korean word of the screen's texts that the layout wrapped: on one line, or cut.
    const split = await page.evaluate(() => {
      const out: string[] = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent ?? "";
        for (const m of text.matchAll(/\S*[\uac00-\ud7a3]\S*/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (tops.size > 1) out.push(m[0]);
        }
      }
      return out;
    });
    expect(split).toEqual([]);
    await open.shot("language-ko-settings-narrow");
  });

  it("switches when the setting changes, and with auto asks the backend again at every update", async () => {
    const open = await harness.open({ bridge: shellBridge({ language: "ko" }, { answers: { i18n_resolve: "zh" } }) });
    const { page } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await probe(page);
    const update = (patch: object) =>
      page.evaluate(
        (p) => (window as unknown as { __probe: { settings: { update(p: object): Promise<void> } } }).__probe.settings.update(p),
        patch,
      );
    const resolves = async () => (await fakeCalls(page)).filter((c) => c === "i18n_resolve").length;
    await update({ language: "en" });
    await page.getByRole("button", { name: "Settings", exact: true }).waitFor();
    await update({ volume: 40 });
    // A fixed language is used as it is.
    expect(await resolves()).toBe(0);
    await update({ language: "auto" });
    await page.getByRole("button", { name: "设置", exact: true }).waitFor();
    const afterAuto = await resolves();
    expect(afterAuto).toBeGreaterThan(0);
    await update({ theme: "sage" });
    await expect.poll(resolves).toBeGreaterThan(afterAuto);
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("zh-CN");
  });
});
