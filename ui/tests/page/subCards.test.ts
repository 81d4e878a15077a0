// The AI-subtitles and subtitle-search cards in the subtitles panel, behind the stand-in bridge
// with held answers released in the order the test chooses.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe as loadProbe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";
import { engineCalls, playing, ready, type W } from "./playerPage";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

const STATUS = {
  whisperReady: true,
  whisperSizeMB: 9,
  models: [
    { id: "base", label: "빠르게", sizeMB: 142, downloaded: true },
    { id: "small", label: "정확하게", sizeMB: 466, downloaded: false },
  ],
  busy: null,
};

const result = (id: string, lang: string, name: string) => ({
  id, provider: "osorg", name, title: "clip", season: null, episode: null, lang, format: "srt", downloads: 1234,
  rating: 0, hashMatch: id === "a", hi: false, download: "", encoding: null, score: 0,
});

type Fake = { __fake: { emit(e: string, p: unknown): void; release(cmd: string, v?: unknown, i?: number): void; pendingNames(): string[] } };
const emit = (page: Page, payload: Record<string, unknown>) =>
  page.evaluate((p) => (window as unknown as Fake).__fake.emit("transcribe-progress", { progress: 0, message: "", path: null, cancelled: false, ...p }), payload);
const release = (page: Page, cmd: string, value: unknown, index = 0) =>
  page.evaluate(([c, v, i]) => (window as unknown as Fake).__fake.release(c as string, v, i as number), [cmd, value, index] as const);
const pending = (page: Page) => page.evaluate(() => (window as unknown as Fake).__fake.pendingNames());

async function readyHeld(hold: string[], answers: Record<string, unknown>, width = 1280) {
  const open = await harness.open({
    width,
    height: 720,
    bridge: shellBridge({}, { hold, answers: { mpv_command: null, mpv_set: null, ...answers } }),
  });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await loadProbe(open.page);
  return open;
}

async function subsPanel(page: Page) {
  await page.evaluate(() => {
    const ui = (window as unknown as W).__player.playerUi;
    ui.subsTab = "sub";
    if (ui.panel !== "subs") ui.togglePanel("subs");
  });
  await page.getByRole("complementary", { name: "자막과 소리" }).waitFor();
}

describe("AI subtitles card", () => {
  it.each([1280, 720])("shows its faces and follows a job whose events came first at %i px", async (width) => {
    const { page, shot, violations } = await readyHeld(["transcribe_start"], { transcribe_status: STATUS }, width);
    await playing(page);
    await subsPanel(page);
    await page.getByRole("button", { name: /AI로 자막 만들기/ }).click();
    const form = page.getByRole("region", { name: "AI로 자막 만들기" });
    await form.getByText("준비됐어요 · 인터넷 없이 이 PC에서 만들어요").waitFor();
    await form.getByRole("radio", { name: /정확하게/ }).click();
    await form.getByText("처음 한 번 466MB를 내려받아요").waitFor();
    await shot(`ai-subs-form-${width}`);
    await form.getByRole("radio", { name: /빠르게/ }).click();
    await form.getByRole("button", { name: "자막 만들기" }).click();
    const card = page.getByRole("region", { name: "AI 자막 만드는 중" });
    await card.waitFor();
    expect(await card.getByRole("button", { name: "취소" }).isDisabled()).toBe(true);
    await expect.poll(() => pending(page)).toContain("transcribe_start");
    await emit(page, { jobId: 5, stage: "extract", progress: 0.3, message: "소리 추출 중" });
    await emit(page, { jobId: 6, stage: "error", message: "남의 작업" });
    await emit(page, { jobId: 5, stage: "transcribe", progress: 0.5, message: "자막 만드는 중" });
    await release(page, "transcribe_start", 5);
    await card.getByText("자막 만드는 중 50%").waitFor();
    expect(await card.getByRole("progressbar", { name: "진행률" }).getAttribute("aria-valuenow")).toBe("50");
    expect(await card.locator('[aria-current="step"]').textContent()).toBe("자막 만들기");
    expect(await card.getByRole("button", { name: "취소" }).isDisabled()).toBe(false);
    await shot(`ai-subs-progress-${width}`);
    await emit(page, { jobId: 5, stage: "done", progress: 1, message: "AI 자막을 만들었어요", path: "/media/영화/clip.ko.quen.srt" });
    await page.getByRole("button", { name: /AI로 자막 만들기/ }).waitFor();
    await expect
      .poll(async () => (await engineCalls(page)).some((c) => c.cmd === "mpv_command" && (c.args.args as string[]).join(" ") === "sub-add /media/영화/clip.ko.quen.srt select"))
      .toBe(true);
    expect(violations).toEqual([]);
  });

  it("says before starting that whisper-cli is needed when no recognizer can be downloaded", async () => {
    const { page } = await ready(harness, 1280, { transcribe_status: { ...STATUS, whisperReady: false, whisperSizeMB: 0 } });
    await playing(page);
    await subsPanel(page);
    await page.getByRole("button", { name: /AI로 자막 만들기/ }).click();
    const form = page.getByRole("region", { name: "AI로 자막 만들기" });
    await form.getByText("음성 인식 프로그램 whisper-cli가 있어야 만들 수 있어요. PATH에 두거나 QUEN_WHISPER_CLI에 경로를 적어 주세요").waitFor();
    expect(await form.getByText(/^처음 한 번/).count()).toBe(0);
    expect(await form.getByText("준비됐어요 · 인터넷 없이 이 PC에서 만들어요").count()).toBe(0);
    // Nothing to make them with: the button says so by being off, beside the reason.
    const button = form.getByRole("button", { name: "자막 만들기" });
    expect(await button.isDisabled()).toBe(true);
    const note = form.getByText(/^음성 인식 프로그램 whisper-cli/);
    const [n, b] = [(await note.boundingBox())!, (await button.boundingBox())!];
    expect(b.y - (n.y + n.height)).toBeLessThan(24);
  });

  it.each([
    ["a refused start", (page: Page) => release(page, "transcribe_start", { error: "녹음기를 열 수 없어요" })],
    [
      "a job that fails",
      async (page: Page) => {
        await release(page, "transcribe_start", 5);
        await emit(page, { jobId: 5, stage: "error", message: "녹음기를 열 수 없어요" });
      },
    ],
  ])("shows the error of %s beside the button, in view", async (_name, fail) => {
    const open = await harness.open({
      width: 1280,
      height: 560,
      bridge: shellBridge({}, { hold: ["transcribe_start"], answers: { mpv_command: null, mpv_set: null, transcribe_status: STATUS } }),
    });
    const { page, shot } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await loadProbe(page);
    await playing(page);
    await subsPanel(page);
    await page.getByRole("button", { name: /AI로 자막 만들기/ }).click();
    const form = page.getByRole("region", { name: "AI로 자막 만들기" });
    await form.getByRole("button", { name: "자막 만들기" }).click();
    // The shorter job card stands in for the form while the start is out.
    await page.getByRole("region", { name: "AI 자막 만드는 중" }).waitFor();
    await expect.poll(() => pending(page)).toContain("transcribe_start");
    await fail(page);
    const error = form.getByRole("alert");
    await error.waitFor();
    expect(await error.textContent()).toBe("녹음기를 열 수 없어요");
    const retry = form.getByRole("button", { name: "다시 시도" });
    // Both inside the panel's visible part once it has scrolled.
    await expect
      .poll(() =>
        page.evaluate(() => {
          const panel = document.querySelector("aside")!.getBoundingClientRect();
          const seen = (el: Element | null) => {
            const r = el!.getBoundingClientRect();
            return r.top >= panel.top && r.bottom <= Math.min(panel.bottom, innerHeight);
          };
          const form = document.querySelector('[aria-label="AI로 자막 만들기"]')!;
          return seen(form.querySelector("[role=alert]")) && seen(form.querySelector(".sc-main"));
        }),
      )
      .toBe(true);
    const [e, b] = [(await error.boundingBox())!, (await retry.boundingBox())!];
    expect(b.y - (e.y + e.height)).toBeLessThan(24);
    await shot("ai-subs-error-in-view");
  });

  it("says why nothing can be made for a radio stream", async () => {
    const { page } = await ready(harness, 1280, { transcribe_status: STATUS });
    await playing(page, { url: "http://127.0.0.1:9/jazz", kind: "radio", seekable: false, duration: 0 });
    await subsPanel(page);
    expect(await page.getByRole("button", { name: /^자막 찾기/ }).count()).toBe(0);
    await page.getByRole("button", { name: /AI로 자막 만들기/ }).click();
    const form = page.getByRole("region", { name: "AI로 자막 만들기" });
    await form.getByText("재생 중인 파일이 있어야 만들 수 있어요 (생방송은 안 돼요)").waitFor();
    expect(await form.getByRole("button", { name: "자막 만들기" }).isDisabled()).toBe(true);
  });
});

describe("the subtitle tab's foot", () => {
  // The entries and cards under the subtitle controls, top to bottom.
  const foot = (page: Page) =>
    page.evaluate(() =>
      [...document.querySelectorAll("aside .body > .entry, aside .body > .sc-entry, aside .body > section, aside .body > [role=region]")].map(
        (el) => (el.getAttribute("aria-label") ?? (el as HTMLElement).innerText.split("\n")[0] ?? "").trim(),
      ),
    );

  it("puts the file entry first and unfolds one card at a time", async () => {
    const { page } = await readyHeld(["subsearch_probe", "transcribe_status"], {});
    await playing(page);
    await subsPanel(page);
    await expect.poll(() => foot(page)).toEqual(["자막 파일 불러오기", "자막 찾기", "AI로 자막 만들기"]);
    await page.getByRole("button", { name: /^자막 찾기/ }).click();
    await expect.poll(() => foot(page)).toEqual(["자막 찾기"]);
    await page.getByRole("region", { name: "자막 찾기" }).getByRole("button", { name: "닫기" }).click();
    await expect.poll(() => foot(page)).toEqual(["자막 파일 불러오기", "자막 찾기", "AI로 자막 만들기"]);
    await page.getByRole("button", { name: /AI로 자막 만들기/ }).click();
    await expect.poll(() => foot(page)).toEqual(["AI로 자막 만들기"]);
  });

  it("shows the card the player menu asks for, folding the other one", async () => {
    const { page } = await readyHeld(["subsearch_probe", "transcribe_status"], {});
    await playing(page, { tracks: [{ id: 1, type: "video", selected: true }, { id: 2, type: "sub", selected: true }], sid: 2 });
    const choose = async (label: string) => {
      await page.mouse.click(300, 300, { button: "right" });
      await page.getByRole("menuitem", { name: "자막", exact: true }).hover();
      await page.getByRole("menuitem", { name: label }).click();
    };
    await choose("AI로 자막 만들기…");
    await expect.poll(() => foot(page)).toEqual(["AI로 자막 만들기"]);
    await choose("자막 찾기…");
    await expect.poll(() => foot(page)).toEqual(["자막 찾기"]);
    await choose("AI로 자막 만들기…");
    await expect.poll(() => foot(page)).toEqual(["AI로 자막 만들기"]);
  });
});

describe("subtitle search card", () => {
  it("shows only the newer of two searches answered in reverse order, and a sixth language drops the oldest", async () => {
    const probe = { query: "clip", parsed: { title: "clip", season: null, episode: null, year: null }, local: true };
    const { page, shot, violations } = await readyHeld(["subsearch_search"], { subsearch_probe: probe });
    await playing(page);
    await subsPanel(page);
    await page.getByRole("button", { name: /^자막 찾기/ }).click();
    const card = page.getByRole("region", { name: "자막 찾기" });
    await card.getByText("자막을 찾는 중…").waitFor();
    const field = card.getByRole("searchbox", { name: "찾을 제목" });
    expect(await field.inputValue()).toBe("clip");
    await field.fill("clip 2");
    await expect.poll(() => pending(page)).toEqual(["subsearch_search"]);
    // Not awaited: the answer stays held.
    await page.evaluate(() => {
      void (window as unknown as { __keys: { subSearch: { search(): Promise<void> } } }).__keys.subSearch.search();
    });
    await expect.poll(() => pending(page)).toEqual(["subsearch_search", "subsearch_search"]);
    await release(page, "subsearch_search", [result("a", "ko", "clip.2.newer")], 1);
    await card.getByText("clip.2.newer").waitFor();
    await release(page, "subsearch_search", [result("b", "ko", "clip.older")], 0);
    await page.waitForTimeout(100);
    expect(await card.getByText("clip.older").count()).toBe(0);
    expect(await card.getByText("이 영상에 맞음").count()).toBe(1);
    await card.getByText("1.2천회 받음").waitFor();
    await shot("sub-search-results");
    const langs = card.getByRole("group", { name: "자막 언어" });
    await langs.getByRole("button", { name: "日本語" }).click();
    await langs.getByRole("button", { name: "简体中文" }).click();
    await langs.getByRole("combobox", { name: "다른 언어" }).selectOption("fr");
    await langs.getByRole("button", { name: "Français" }).waitFor();
    await langs.getByRole("combobox", { name: "다른 언어" }).selectOption("de");
    await langs.getByRole("button", { name: "Deutsch" }).waitFor();
    expect(await langs.getByRole("button", { name: "한국어" }).getAttribute("aria-pressed")).toBe("false");
    // Korean is no longer chosen: its rows hide without a new search.
    expect(await card.getByText("clip.2.newer").count()).toBe(0);
    expect(await pending(page)).toEqual([]);
    expect(violations).toEqual([]);
  });
});

describe("the line list", () => {
  it("copies a line and looks up a double-clicked word in the chosen dictionary", async () => {
    const open = await harness.open({
      width: 1280,
      height: 720,
      bridge: shellBridge({ subDict: "daum" }, { answers: { mpv_command: null, mpv_set: null } }),
    });
    const { page, context } = open;
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: harness.server.url });
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await loadProbe(page);
    await playing(page, { tracks: [{ id: 1, type: "video" }, { id: 2, type: "sub", selected: true }], sid: 2 });
    await page.evaluate(() => {
      const ui = (window as unknown as W).__player.playerUi;
      ui.subsTab = "lines";
      if (ui.panel !== "subs") ui.togglePanel("subs");
    });
    // The list's own reading settles first (this track has no file); then the lines are given.
    await expect.poll(() => page.evaluate(() => (window as unknown as { __keys: { subLines: { status: string } } }).__keys.subLines.status)).not.toBe("loading");
    await page.evaluate(() => {
      const lines = (window as unknown as { __keys: { subLines: Record<string, unknown> } }).__keys.subLines;
      Object.assign(lines, { cues: [{ start: 1, end: 2, text: "I don't know" }, { start: 3, end: 4, text: "{\\an8}Hello\\Nworld" }], status: "ready" });
    });
    const line = page.locator(".cue .text").first();
    await line.waitFor();
    const at = await line.evaluate((el) => {
      const text = el.firstChild as Text;
      const range = document.createRange();
      const from = text.data.indexOf("don't") + 2;
      range.setStart(text, from);
      range.setEnd(text, from + 1);
      const r = range.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await page.mouse.dblclick(at.x, at.y);
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe("don't");
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __fake: { opCalls: Array<{ op: string; args: { url?: string } }> } }).__fake.opCalls.filter((c) => c.op === "opener.open_url").map((c) => c.args.url)))
      .toEqual(["https://dic.daum.net/search.do?q=don't"]);
    await page.getByRole("button", { name: "이 대사 복사" }).nth(1).click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe("Hello world");
  });
});
