import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, unmarkedFocus, waitForMark, type Harness, type OpenOptions } from "./browser";
import type { FakeConfig } from "./fakeBridge";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

type Call = { cmd: string; args: Record<string, unknown>; at: number };
type Fake = { __fake: { calls: Call[]; opCalls: Array<{ op: string; args: Record<string, unknown> }>; release(cmd: string, value?: unknown): void } };

const ANSWERS = {
  assoc_status: { registered: true, quen: ["mp4", "mkv"], other: ["mp3"], verbs: true },
  storage_usage: { podcastsBytes: 5 * 1048576, thumbsBytes: 153600, recordingsBytes: null },
  ytdlp_status: { installed: true, version: "2025.06.30", path: "/x/yt-dlp", checkedAt: 1, busy: false },
  history_list: [],
  radio_stations: [],
  live_channels: [],
  podcast_list: [],
};

const bridge = (settings: Record<string, unknown> = {}, extra: FakeConfig = {}): FakeConfig =>
  shellBridge(settings, { ...extra, answers: { ...ANSWERS, ...extra.answers } });

async function settingsScreen(options: OpenOptions = { bridge: bridge() }): Promise<Awaited<ReturnType<Harness["open"]>>> {
  const open = await harness.open(options);
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, options.bridge === null ? "quen:home" : "quen:ready");
  if (options.bridge === null) {
    // Outside the shell the defaults open the welcome screen, which has no sidebar.
    await probe(open.page);
    await open.page.evaluate(() => (window as unknown as { __probe: { nav: { go(v: string): void } } }).__probe.nav.go("settings"));
  } else {
    await open.page.locator('.sidebar [data-view="settings"]').click();
  }
  await open.page.getByRole("heading", { name: "설정", level: 1 }).waitFor();
  return open;
}

const calls = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as Fake).__fake.calls.filter((x) => x.cmd === c), cmd);
const rowIds = (page: Page) => page.locator("[data-row]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-row")));
const groupTitles = (page: Page) => page.locator(".group h2").allTextContents();

describe("the settings screen's frame", () => {
  it("lays out the category column and the head at 1280, 1100 and 720 px", async () => {
    const open = await settingsScreen({ bridge: bridge(), width: 1280 });
    const { page } = open;
    const width = () => page.getByRole("navigation", { name: "설정 분류" }).evaluate((el) => el.getBoundingClientRect().width);
    expect(await width()).toBe(220);
    const top = (selector: string) => page.locator(selector).evaluate((el) => el.getBoundingClientRect().top);
    expect(await top(".head .search")).toBeLessThan(await top(".head h1") + 20);
    await page.setViewportSize({ width: 1100, height: 800 });
    await expect.poll(width).toBe(168);
    await open.shot("settings-1100");
    // The main area is at most 720 px wide from here on: the search field takes a line of its own.
    await expect.poll(() => top(".head .search")).toBeGreaterThan((await top(".head h1")) + 20);
    await page.setViewportSize({ width: 720, height: 800 });
    await expect.poll(() => top(".head .search")).toBeGreaterThan((await top(".head h1")) + 20);
    await open.shot("settings-720");
    expect(open.violations).toEqual([]);
    expect(open.errors).toEqual([]);
  });

  it("gives the rows the whole width in a 480 px window: categories in a strip above, controls under their labels", async () => {
    const open = await settingsScreen({ bridge: bridge(), width: 480, height: 700 });
    const { page } = open;
    const box = (selector: string) => page.locator(selector).first().evaluate((el) => el.getBoundingClientRect().toJSON());
    const [cats, main] = await Promise.all([box(".cats"), box(".main")]);
    expect(main.top).toBeGreaterThanOrEqual(cats.bottom - 1);
    await open.shot("settings-480");
    const language = page.locator(".row").filter({ hasText: "언어" }).first();
    // The label and its description keep whole lines (not a word a line beside the control), and
    // the choices stand under them inside the row.
    const [row, text] = await Promise.all([language.evaluate((el) => el.getBoundingClientRect().toJSON()), language.locator(".text").evaluate((el) => el.getBoundingClientRect().toJSON())]);
    expect(text.height).toBeLessThan(100);
    const choices = await language.getByRole("radio").evaluateAll((els) => els.map((el) => el.getBoundingClientRect().toJSON()));
    for (const c of choices) {
      expect(c.top).toBeGreaterThanOrEqual(text.bottom);
      expect(c.right).toBeLessThanOrEqual(row.right);
    }
    expect(open.violations).toEqual([]);
  });

  it("searches every category, and a category click clears the query", async () => {
    const { page } = await settingsScreen();
    const field = page.getByRole("searchbox", { name: "설정 검색" });
    await field.fill("ㅌㅁ");
    expect(await groupTitles(page)).toEqual(["일반 › 모양과 조작"]);
    expect(await rowIds(page)).toEqual(["theme"]);
    expect(await page.locator('.cats [aria-current="page"]').count()).toBe(0);
    await field.fill("없는말없는말");
    await page.getByText("‘없는말없는말’에 맞는 설정이 없어요").waitFor();
    await page.getByRole("button", { name: "검색 지우기" }).click();
    expect(await field.inputValue()).toBe("");
    await field.fill("자막");
    await page.getByRole("navigation", { name: "설정 분류" }).getByRole("button", { name: "소리" }).click();
    expect(await field.inputValue()).toBe("");
    expect(await groupTitles(page)).toEqual(["소리"]);
    expect(await page.locator('.cats [aria-current="page"]').innerText()).toBe("소리");
  });

  it("opens the category another module asked for, once", async () => {
    const open = await harness.open({ bridge: bridge() });
    const { page } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await probe(page);
    type Nav = { __probe: { nav: { settingsCat: string | null; go(v: string): void } } };
    await page.evaluate(() => {
      const { nav } = (window as unknown as Nav).__probe;
      nav.settingsCat = "playback";
      nav.go("settings");
    });
    await page.getByRole("heading", { name: "설정", level: 1 }).waitFor();
    expect(await page.locator('.cats [aria-current="page"]').getAttribute("data-cat")).toBe("playback");
    expect(await page.evaluate(() => (window as unknown as Nav).__probe.nav.settingsCat)).toBe(null);
    // Asked again while the screen is shown (as the player's menu does over it): used at once.
    await page.evaluate(() => {
      const { nav } = (window as unknown as Nav).__probe;
      nav.settingsCat = "subs";
      nav.go("settings");
    });
    await expect.poll(() => page.locator('.cats [aria-current="page"]').getAttribute("data-cat")).toBe("subs");
    expect(await page.evaluate(() => (window as unknown as Nav).__probe.nav.settingsCat)).toBe(null);
    await page.locator('.sidebar [data-view="home"]').click();
    await page.locator('.sidebar [data-view="settings"]').click();
    expect(await page.locator('.cats [aria-current="page"]').getAttribute("data-cat")).toBe("general");
  });

  it("keeps the expert level in quen.settings.expert and shows the notes of the simple level", async () => {
    const open = await settingsScreen();
    const { page } = open;
    await page.locator('.cats [data-cat="playback"]').click();
    expect(await rowIds(page)).not.toContain("seekStepMore");
    await page.getByRole("button", { name: "전문가 항목 보기" }).click();
    expect(await rowIds(page)).toContain("seekStepMore");
    expect(await page.evaluate(() => localStorage.getItem("quen.settings.expert"))).toBe("1");
    await page.reload();
    await waitForMark(page, "quen:ready");
    await page.locator('.sidebar [data-view="settings"]').click();
    await page.locator('.cats [data-cat="playback"]').click();
    expect(await rowIds(page)).toContain("seekStepMore");
    await page.getByRole("radiogroup", { name: "보기 수준" }).getByRole("radio", { name: "간단" }).click();
    expect(await page.evaluate(() => localStorage.getItem("quen.settings.expert"))).toBe("0");
    await page.locator('.cats [data-cat="general"]').click();
    await page.getByText("화질 세부 조정, KBOX 키, 기록 지우기 같은").waitFor();
    expect(await page.getByRole("button", { name: "전문가 항목 보기" }).count()).toBe(0);
  });

  it("shows every category at both levels", async () => {
    const open = await settingsScreen({ bridge: bridge(), height: 1400 });
    const { page } = open;
    for (const expert of [false, true]) {
      await page.getByRole("radiogroup", { name: "보기 수준" }).getByRole("radio", { name: expert ? "전문가" : "간단" }).click();
      for (const cat of ["general", "playback", "subs", "audio", "display", "keys", "music", "media", "storage", "about"]) {
        await page.locator(`.cats [data-cat="${cat}"]`).click();
        await open.shot(`settings-${cat}-${expert ? "expert" : "simple"}`);
      }
    }
    expect(open.violations).toEqual([]);
    expect(open.errors).toEqual([]);
  });
});

describe("the preference rows", () => {
  it("marks the keyboard focus on every control it reaches, the text boxes included", async () => {
    const { page } = await settingsScreen({ bridge: bridge(), height: 1400 });
    await page.getByRole("radiogroup", { name: "보기 수준" }).getByRole("radio", { name: "전문가" }).click();
    const found: string[] = [];
    for (const cat of ["general", "playback", "keys", "media"]) {
      await page.locator(`.cats [data-cat="${cat}"]`).click();
      found.push(...(await unmarkedFocus(page, 60)).map((name) => `${cat}: ${name}`));
    }
    expect(found).toEqual([]);
  });

  it("shows video enhancement as unavailable here, with its reason, and never sends it", async () => {
    const { page } = await settingsScreen({ bridge: bridge({ enhance: false }) });
    await page.getByRole("radiogroup", { name: "보기 수준" }).getByRole("radio", { name: "전문가" }).click();
    await page.locator('.cats [data-cat="display"]').click();
    const row = page.locator('[data-row="enhance"]');
    expect(await row.getByRole("switch").isDisabled()).toBe(true);
    expect(await row.locator('[data-reason="enhance"]').innerText()).toBe("이 시스템에서는 쓸 수 없어요");
    await row.getByRole("switch").click({ force: true });
    expect((await calls(page, "settings_set")).filter((c) => "enhance" in (c.args.patch as object))).toEqual([]);
  });

  it("skips disabled options with the arrows: no countdown choice while autoplay is off", async () => {
    const { page } = await settingsScreen({ bridge: bridge({ autoplayNext: false, autoplayDelay: 7 }) });
    await page.locator('.cats [data-cat="playback"]').click();
    const delay = page.getByRole("radiogroup", { name: "다음 화까지" });
    expect(await delay.locator('[aria-checked="true"]').innerText()).toBe("5초");
    expect(await delay.locator('[aria-disabled="true"]').count()).toBe(5);
    await delay.locator('[tabindex="0"]').focus();
    await page.keyboard.press("ArrowRight");
    await delay.getByRole("radio", { name: "10초" }).dispatchEvent("click");
    expect(await calls(page, "settings_set")).toEqual([]);
    await page.locator('[data-row="autoplayNext"]').getByRole("switch").click();
    await expect.poll(() => delay.locator('[aria-disabled="true"]').count()).toBe(0);
    await delay.locator('[tabindex="0"]').focus();
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => delay.locator('[aria-checked="true"]').innerText()).toBe("10초");
    expect(await page.evaluate(() => (document.activeElement as HTMLElement | null)?.innerText)).toBe("10초");
    expect((await calls(page, "settings_set")).map((c) => c.args.patch)).toEqual([{ autoplayNext: true }, { autoplayDelay: 10 }]);
  });

  it("remembers a chosen start mode until 지금 바로 보기 goes there", async () => {
    const { page } = await settingsScreen();
    const row = page.locator('[data-row="startMode"]');
    expect(await row.getByRole("radio", { checked: true }).getAttribute("data-mode")).toBe("home");
    await row.locator('[data-mode="tv"]').click();
    await row.getByText("다음에 열 때부터 ‘TV’로 시작해요").waitFor();
    expect((await calls(page, "settings_set")).map((c) => c.args.patch)).toEqual([{ startMode: "tv" }]);
    await row.getByRole("button", { name: "지금 바로 보기" }).click();
    await expect.poll(() => page.locator("main.card").getAttribute("data-view")).toBe("live");
    const starts = (await calls(page, "settings_set")).map((c) => c.args.patch as Record<string, unknown>).filter((p) => "startMode" in p);
    expect(starts).toEqual([{ startMode: "tv" }, { startMode: "tv" }]);
  });

  it("moves untouched seek steps with the key layout, and turns the equalizer on through its store", async () => {
    const { page } = await settingsScreen({ bridge: bridge({ eq: [6, 5.5, 4.5, 2.5, 0.5, 0, 0, 0, 0, 0] }) });
    await page.locator('.cats [data-cat="keys"]').click();
    await page.getByRole("radiogroup", { name: "단축키" }).getByRole("radio", { name: "PotPlayer와 같게" }).click();
    await expect
      .poll(async () => (await calls(page, "settings_set")).map((c) => c.args.patch))
      .toEqual([{ keymap: "potplayer", seekStepShort: 1, seekStep: 5, seekStepLong: 30 }]);
    await page.locator('.cats [data-cat="audio"]').click();
    const eq = page.locator('[data-row="eq"]');
    expect(await eq.innerText()).toContain("꺼짐");
    await eq.getByRole("switch", { name: "이퀄라이저" }).click();
    await expect.poll(() => eq.innerText()).toContain("저음 강화");
    await expect
      .poll(async () => (await calls(page, "settings_set")).map((c) => c.args.patch as Record<string, unknown>).some((p) => p.eqEnabled === true))
      .toBe(true);
  });

  it("reads typed seconds: a comma, a refusal, nothing, and Escape", async () => {
    const { page } = await settingsScreen();
    await page.locator('.cats [data-cat="keys"]').click();
    const field = page.getByRole("textbox", { name: "← → 건너뛰기 직접 입력 (초)" });
    await field.fill("2,5");
    await field.press("Enter");
    await expect.poll(async () => (await calls(page, "settings_set")).map((c) => c.args.patch)).toEqual([{ seekStep: 2.5 }]);
    expect(await field.inputValue()).toBe("2.5");
    await field.fill("abc");
    await field.press("Enter");
    await page.getByText("0.1초에서 600초 사이의 숫자로 넣어 주세요").waitFor();
    await field.fill("");
    await field.press("Enter");
    await field.focus();
    await page.keyboard.type("7");
    await page.keyboard.press("Escape");
    await field.fill("1000");
    await field.press("Tab");
    await expect.poll(async () => (await calls(page, "settings_set")).map((c) => c.args.patch)).toEqual([
      { seekStep: 2.5 },
      { seekStep: 600 },
    ]);
    await expect.poll(() => page.locator('[data-row="keyList"]').textContent()).toContain("10분 뒤로 / 앞으로");
  });

  it("sends a KBOX key typed in three keystrokes once, 500 ms after the last, then reloads stations and channels", async () => {
    const { page } = await settingsScreen();
    await page.getByRole("radiogroup", { name: "보기 수준" }).getByRole("radio", { name: "전문가" }).click();
    await page.locator('.cats [data-cat="media"]').click();
    const before = (await calls(page, "radio_stations")).length;
    const field = page.getByLabel("KBOX 키");
    // The page's own clock for the last keystroke, so a slow test machine cannot shorten the wait.
    await field.evaluate((el) =>
      el.addEventListener("input", () => ((window as unknown as { __lastKey: number }).__lastKey = performance.now())),
    );
    await field.pressSequentially("k1 ", { delay: 100 });
    await expect.poll(async () => (await calls(page, "settings_set")).length, { timeout: 3000 }).toBe(1);
    const [sent] = await calls(page, "settings_set");
    expect(sent!.args.patch).toEqual({ kboxApiKey: "k1" });
    const lastKey = await page.evaluate(() => (window as unknown as { __lastKey: number }).__lastKey);
    expect(sent!.at - lastKey).toBeGreaterThanOrEqual(495);
    await page.waitForTimeout(600);
    expect(await calls(page, "settings_set")).toHaveLength(1);
    await expect.poll(async () => (await calls(page, "radio_stations")).length).toBe(before + 1);
    const stationAt = (await calls(page, "radio_stations")).at(-1)!.at;
    expect(stationAt).toBeGreaterThan(sent!.at);
    expect((await calls(page, "live_channels")).at(-1)!.at).toBeGreaterThan(sent!.at);
    expect(await field.getAttribute("type")).toBe("password");
  });

  it("sends a key still waiting for its timer before the window closes by 끝내기", async () => {
    const { page } = await settingsScreen();
    await page.getByRole("radiogroup", { name: "보기 수준" }).getByRole("radio", { name: "전문가" }).click();
    await page.locator('.cats [data-cat="subs"]').click();
    await page.getByLabel("OpenSubtitles 키").fill("os-key");
    await page.locator(".head h1").click({ button: "right" });
    await page.getByRole("menuitem", { name: /끝내기/ }).click();
    await page.waitForFunction(() => (window as unknown as Fake).__fake.opCalls.some((o) => o.op === "window.close"));
    const sets = await calls(page, "settings_set");
    expect(sets.map((c) => c.args.patch)).toEqual([{ opensubtitlesApiKey: "os-key" }]);
  });

  it("sends a key still waiting for its timer before the title bar's close button closes the window", async () => {
    const { page } = await settingsScreen({ bridge: bridge({}, { hold: ["settings_set"] }) });
    await page.getByRole("radiogroup", { name: "보기 수준" }).getByRole("radio", { name: "전문가" }).click();
    await page.locator('.cats [data-cat="subs"]').click();
    await page.getByLabel("OpenSubtitles 키").fill("os-key");
    await page.locator(".winctl").getByRole("button", { name: "닫기" }).click();
    const closed = () => page.evaluate(() => (window as unknown as Fake).__fake.opCalls.some((o) => o.op === "window.close"));
    await expect.poll(async () => (await calls(page, "settings_set")).map((c) => c.args.patch)).toEqual([{ opensubtitlesApiKey: "os-key" }]);
    // The window waits for the key to be taken, then closes.
    expect(await closed()).toBe(false);
    await page.evaluate(() => (window as unknown as Fake).__fake.release("settings_set"));
    await expect.poll(closed).toBe(true);
  });
});

describe("the action rows", () => {
  it("moves the storage confirmation between items and shows the cleared usage", async () => {
    const { page } = await settingsScreen({
      bridge: bridge({}, { answers: { storage_clear: { podcastsBytes: 5 * 1048576, thumbsBytes: 0, recordingsBytes: null } } }),
    });
    await page.locator('.cats [data-cat="storage"]').click();
    const row = page.locator('[data-row="storageUsage"]');
    await row.getByText("5.1 MB").waitFor();
    await row.getByRole("button", { name: "저장한 팟캐스트 지우기" }).click();
    expect(await row.locator('[data-kind="podcasts"]').getByRole("button", { name: "지우기", exact: true }).count()).toBe(1);
    await row.getByRole("button", { name: "미리보기 캐시 지우기" }).click();
    expect(await row.locator('[data-kind="podcasts"]').getByRole("button", { name: "지우기", exact: true }).count()).toBe(0);
    await row.locator('[data-kind="thumbs"]').getByRole("button", { name: "지우기", exact: true }).click();
    await page.getByText("미리보기 캐시를 비웠어요").waitFor();
    expect((await calls(page, "storage_clear")).map((c) => c.args)).toEqual([{ kind: "thumbs" }]);
    expect(await row.locator('[data-kind="thumbs"] .size').textContent()).toBe("0 B");
    expect(await row.locator('[data-kind="thumbs"] button').count()).toBe(0);
  });

  it("after clearing the saved podcasts, the hub's episodes lose their files and the shows are asked again", async () => {
    const { page } = await settingsScreen({
      bridge: bridge({}, { answers: { storage_clear: { podcastsBytes: 0, thumbsBytes: 153600, recordingsBytes: null } } }),
    });
    await probe(page);
    type Bench = { __hubBench: { hub: { episodes: Record<string, Array<Record<string, unknown>>> } } };
    await page.evaluate(() => {
      (window as unknown as Bench).__hubBench.hub.episodes = {
        "https://feed.example/a": [
          { id: "e1", feedUrl: "https://feed.example/a", title: "one", localPath: "/data/podcasts/e1.mp3" },
          { id: "e2", feedUrl: "https://feed.example/a", title: "two" },
        ],
      };
    });
    const shows = (await calls(page, "podcast_list")).length;
    await page.locator('.cats [data-cat="storage"]').click();
    await page.getByRole("button", { name: "저장한 팟캐스트 지우기" }).click();
    await page.locator('[data-kind="podcasts"]').getByRole("button", { name: "지우기", exact: true }).click();
    await page.getByText("저장한 에피소드를 모두 지웠어요").waitFor();
    const episodes = await page.evaluate(() => (window as unknown as Bench).__hubBench.hub.episodes["https://feed.example/a"]);
    expect(episodes!.map((e) => [e.id, "localPath" in e])).toEqual([
      ["e1", false],
      ["e2", false],
    ]);
    await expect.poll(async () => (await calls(page, "podcast_list")).length).toBe(shows + 1);
  });

  it("asks the association status again when the window regains focus", async () => {
    const { page } = await settingsScreen();
    await page.getByText("3개 중 2개가 Quen으로 열려요").waitFor();
    expect(await page.locator('[data-row="defaultPlayer"]').getByRole("button", { name: "나머지도 Quen으로" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "연결 해제" }).count()).toBe(0);
    expect((await calls(page, "assoc_status")).length).toBe(1);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(async () => (await calls(page, "assoc_status")).length).toBe(2);
    await page.locator('.sidebar [data-view="home"]').click();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForTimeout(100);
    expect((await calls(page, "assoc_status")).length).toBe(2);
  });

  it("switches the page to Japanese at once when an imported backup says ja", async () => {
    const imported = { startMode: "home", language: "ja", theme: "ocean", kboxApiKey: "imported" };
    const { page } = await settingsScreen({
      bridge: bridge({}, { answers: { settings_import: imported }, ops: { "dialog.open": "/home/u/b.json" } }),
    });
    await page.locator('.cats [data-cat="storage"]').click();
    await page.getByRole("button", { name: "가져오기" }).click();
    await page.getByRole("heading", { name: "設定", level: 1 }).waitFor();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("ja-JP");
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("ocean");
    expect(await calls(page, "settings_set")).toEqual([]);
    const dialog = await page.evaluate(() => (window as unknown as Fake).__fake.opCalls.find((o) => o.op === "dialog.open"));
    expect(dialog!.args).toMatchObject({ title: "설정 가져오기", filters: [{ name: "Quen 설정 백업", extensions: ["json"] }] });
  });

  it("shows the backend's reason when an import is refused, and reads the backend's record again", async () => {
    const { page } = await settingsScreen({
      bridge: bridge({}, {
        answers: { settings_import: { error: "Error: Quen 설정 백업 파일이 아니에요" } },
        ops: { "dialog.open": "/home/u/x.json" },
      }),
    });
    const reads = (await calls(page, "settings_get")).length;
    await page.locator('.cats [data-cat="storage"]').click();
    await page.getByRole("button", { name: "가져오기" }).click();
    await page.locator(".toast").getByText("Quen 설정 백업 파일이 아니에요", { exact: true }).waitFor();
    await expect.poll(async () => (await calls(page, "settings_get")).length).toBe(reads + 1);
  });

  it("offers only the download page for a newer version without an installer", async () => {
    const page404 = "http://127.0.0.1:9/programs/quen-player";
    const { page } = await settingsScreen({
      bridge: bridge({}, {
        answers: { update_check: { current: "8.5.0", latest: "8.6.0", newer: true, url: page404, installer: null } },
        ops: { "app.version": "8.5.0" },
      }),
    });
    await page.locator('.cats [data-cat="about"]').click();
    const row = page.locator('[data-row="version"]');
    expect(await row.locator("[data-version]").innerText()).toBe("8.5.0");
    await row.getByRole("button", { name: "업데이트 확인" }).click();
    await row.getByText("8.6.0").waitFor();
    expect(await row.innerText()).toContain("새 버전 8.6.0 있음");
    expect(await row.getByRole("button").allInnerTexts()).toEqual(["내려받기"]);
    await row.getByRole("button", { name: "내려받기" }).click();
    const opened = await page.evaluate(() => (window as unknown as Fake).__fake.opCalls.filter((o) => o.op === "opener.open_url"));
    expect(opened.map((o) => o.args.url)).toEqual([page404]);
    expect(await page.locator('[data-row="download"] button').innerText()).toBe("127.0.0.1:9/programs/quen-player");
    await page.locator('[data-row="author"] button').click();
    await expect
      .poll(() => page.evaluate(() => (window as unknown as Fake).__fake.opCalls.filter((o) => o.op === "opener.open_url").map((o) => o.args.url)))
      .toEqual([page404, "http://127.0.0.1:9/"]);
  });

  it("outside the shell: disabled backup chips, the storage row's notice and the fallback version", async () => {
    const open = await settingsScreen({ bridge: null });
    const { page } = open;
    await page.locator('.cats [data-cat="storage"]').click();
    expect(await page.getByRole("button", { name: "내보내기" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "가져오기" }).isDisabled()).toBe(true);
    await page.getByText("앱에서만 볼 수 있어요").waitFor();
    await page.locator('.cats [data-cat="about"]').click();
    expect(await page.locator("[data-version]").innerText()).toBe("8.5.0");
    expect(open.errors).toEqual([]);
  });
});

