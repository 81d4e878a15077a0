import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness, type OpenOptions } from "./browser";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

type Ops = { __fake: { ops: string[] } };
const ops = (page: import("playwright-core").Page) => page.evaluate(() => (window as unknown as Ops).__fake.ops);

async function ready(options: OpenOptions = { bridge: shellBridge() }) {
  const open = await harness.open(options);
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, options.bridge === null ? "quen:home" : "quen:ready");
  return open;
}

describe("the frame", () => {
  it("moves between screens from the sidebar and keeps the current entry marked", async () => {
    const { page, violations } = await ready();
    const view = () => page.locator("main.card").getAttribute("data-view");
    for (const [label, id] of [
      ["영상", "videos"],
      ["음악", "music"],
      ["라디오", "radio"],
      ["팟캐스트", "podcast"],
      ["라이브 TV", "live"],
      ["설정", "settings"],
      ["홈", "home"],
    ]) {
      await page.getByRole("button", { name: label, exact: true }).click();
      expect(await view()).toBe(id);
      expect(await page.locator(`.sidebar [aria-current="page"]`).getAttribute("data-view")).toBe(id);
    }
    expect(violations).toEqual([]);
  });

  it("keeps its list loads and trackers running when playback starts, without loading again", async () => {
    const { page } = await ready();
    const count = (name: string) =>
      page.evaluate((n) => (window as unknown as { __fake: { names(): string[] } }).__fake.names().filter((c) => c === n).length, name);
    await page.waitForFunction(() => (window as unknown as { __fake: { names(): string[] } }).__fake.names().includes("live_channels"));
    expect(await count("radio_stations")).toBe(1);
    await page.evaluate(() => {
      const quen = (window as unknown as { __quen: { player: { open(url: string): Promise<void> } } }).__quen;
      void quen.player.open("/media/song.mp3").catch(() => {});
    });
    await page.waitForFunction(() => (window as unknown as { __fake: { names(): string[] } }).__fake.names().includes("mpv_command"));
    await page.waitForTimeout(300);
    // The stations answered "not available yet": a restarted frame would have asked again.
    expect(await count("radio_stations")).toBe(1);
    expect(await count("live_channels")).toBe(1);
  });

  it("folds the sidebar with Ctrl+B and remembers it, and folds by itself in a narrow window", async () => {
    const { page } = await ready();
    const folded = () => page.locator(".sidebar").evaluate((el) => el.classList.contains("folded"));
    expect(await folded()).toBe(false);
    await page.keyboard.press("Control+b");
    expect(await folded()).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem("quen.sidebar.collapsed"))).toBe("1");
    await page.reload();
    await waitForMark(page, "quen:ready");
    expect(await folded()).toBe(true);
    await page.keyboard.press("Control+b");
    await page.setViewportSize({ width: 899, height: 700 });
    await page.waitForFunction(() => document.querySelector(".sidebar")?.classList.contains("folded"));
    await page.getByRole("button", { name: "메뉴 펼치기" }).click();
    expect(await folded()).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem("quen.sidebar.collapsed"))).toBe("0");
  });

  it("keeps the sidebar's entries above the now-playing bar in the smallest window, scrolling them", async () => {
    const { page, shot } = await ready({ bridge: shellBridge(), width: 480, height: 300 });
    await probe(page);
    await page.evaluate(() => {
      const { player } = (window as unknown as { __player: { player: Record<string, unknown> } }).__player;
      Object.assign(player, { url: "/media/clip.mkv", title: "clip", kind: "video", idle: false, paused: false, duration: 60 });
    });
    const bar = page.getByRole("region", { name: "지금 재생 중" });
    await bar.waitFor();
    const settings = page.getByRole("navigation").getByRole("button", { name: "설정", exact: true });
    await settings.focus();
    const [entry, top] = await Promise.all([settings.boundingBox(), bar.evaluate((el) => el.getBoundingClientRect().top)]);
    expect(entry!.y + entry!.height).toBeLessThanOrEqual(top);
    expect(await settings.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
    })).toBe(true);
    await shot("frame-smallest-playing");
  });

  it("drives the window from its three buttons and shows the maximized state", async () => {
    const { page, shot } = await ready();
    await page.getByRole("button", { name: "최소화" }).click();
    await page.getByRole("button", { name: "최대화" }).click();
    await page.getByRole("button", { name: "이전 크기로" }).waitFor();
    await page.getByRole("button", { name: "닫기" }).click();
    expect((await ops(page)).filter((op) => !op.startsWith("window.is_"))).toEqual([
      "window.minimize",
      "window.toggle_maximize",
      "window.close",
    ]);
    await shot("frame-maximized");
  });

  it("opens the command palette with Ctrl+K and refreshes with F5", async () => {
    const { page } = await ready();
    await page.keyboard.press("F5");
    await page.getByRole("status").getByText("새로 고쳤어요").waitFor();
    await page.keyboard.press("Control+k");
    expect(await page.evaluate(() => (window as unknown as { __quen: { nav: { commandPaletteOpen: boolean } } }).__quen.nav.commandPaletteOpen)).toBe(true);
  });

  it("offers its context menu on a right click and quits from it", async () => {
    const { page, shot, violations } = await ready();
    await page.locator("main.card").click({ button: "right", position: { x: 200, y: 200 } });
    const menu = page.getByRole("menu");
    await menu.getByRole("menuitem", { name: "새로 고침" }).waitFor();
    expect(await menu.getByRole("menuitem", { name: "최근 재생" }).isDisabled()).toBe(true);
    await menu.getByRole("menuitem", { name: "시작 화면" }).hover();
    await page.getByRole("menuitemradio", { name: "홈" }).waitFor();
    expect(await page.getByRole("menuitemradio", { name: "홈" }).getAttribute("aria-checked")).toBe("true");
    await shot("frame-menu");
    await menu.getByRole("menuitem", { name: "끝내기" }).click();
    expect(await ops(page)).toContain("window.close");
    expect(await page.getByRole("menu").count()).toBe(0);
    expect(violations).toEqual([]);
  });

  it("marks the submenu row under the pointer and runs it with Enter", async () => {
    const { page } = await ready();
    await page.locator("main.card").click({ button: "right", position: { x: 200, y: 200 } });
    await page.getByRole("menu").getByRole("menuitem", { name: "시작 화면" }).hover();
    const music = page.getByRole("menuitemradio", { name: "음악" });
    await music.hover();
    await expect.poll(() => music.getAttribute("class")).toContain("on");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator("main.card").getAttribute("data-view")).toBe("music");
    expect(await page.getByRole("menu").count()).toBe(0);
  });

  it("switches the start screen from its menu without starting playback", async () => {
    const radio = [{ id: "r1", url: "http://127.0.0.1:9/live", title: "Station", kind: "radio", position: 0, duration: 0, updatedAt: Date.now() }];
    const { page } = await ready({ bridge: shellBridge({}, { answers: { history_list: radio } }) });
    await page.locator("main.card").click({ button: "right", position: { x: 200, y: 200 } });
    await page.getByRole("menu").getByRole("menuitem", { name: "시작 화면" }).hover();
    await page.getByRole("menuitemradio", { name: "라디오" }).click();
    await expect.poll(() => page.locator("main.card").getAttribute("data-view")).toBe("radio");
    type Calls = { __fake: { calls: Array<{ cmd: string; args: Record<string, unknown> }> } };
    const calls = () => page.evaluate(() => (window as unknown as Calls).__fake.calls);
    await expect.poll(async () => (await calls()).some((c) => c.cmd === "settings_set" && JSON.stringify(c.args).includes('"radio"'))).toBe(true);
    // Give a started autoplay the time to reach the engine.
    await page.waitForTimeout(500);
    const loads = (await calls()).filter((c) => c.cmd === "history_position" || (c.cmd === "mpv_command" && JSON.stringify(c.args).includes("loadfile")));
    expect(loads).toEqual([]);
  });

  it("grows its menu to fit English labels and keeps a wide menu inside the window", async () => {
    const long = "A film whose file name runs far longer than any menu could ever be drawn wide, even on a large screen.mkv";
    const history = [{ id: "h1", url: `/media/${long}`, title: long, kind: "video", position: 0, duration: 60, updatedAt: 1 }];
    const { page, shot } = await ready({ bridge: shellBridge({ language: "en" }, { answers: { history_list: history } }) });
    const viewport = page.viewportSize()!;
    await page.locator("main.card").click({ button: "right", position: { x: 20, y: 40 } });
    const menu = page.getByRole("menu").first();
    await menu.getByRole("menuitem", { name: "Search or play an address…" }).waitFor();
    // Placed by its drawn width near the right edge, too.
    await page.mouse.click(viewport.width - 10, 300, { button: "right" });
    await menu.getByRole("menuitem", { name: "Recently played" }).hover();
    const sub = page.getByRole("menu").nth(1);
    await sub.getByRole("menuitem", { name: long }).waitFor();
    const cut = (el: Element) =>
      [...el.querySelectorAll(".label")].filter((l) => l.scrollWidth > l.clientWidth || l.scrollHeight > l.clientHeight).map((l) => l.textContent);
    const [main, inner] = await Promise.all([menu.evaluate(cut), sub.evaluate(cut)]);
    expect(main).toEqual([]);
    expect(inner).toEqual([long]);
    for (const m of [menu, sub]) {
      const box = (await m.boundingBox())!;
      expect(box.width).toBeGreaterThanOrEqual(248);
      expect(box.width).toBeLessThanOrEqual(360);
      expect(box.x).toBeGreaterThanOrEqual(8);
      expect(box.x + box.width).toBeLessThanOrEqual(viewport.width - 8);
    }
    const widths = await menu.evaluate((el) => [...el.querySelectorAll(".row")].map((r) => r.scrollWidth <= r.clientWidth));
    expect(widths.every(Boolean)).toBe(true);
    await shot("frame-menu-en");
  });

  it("keeps the content card's corners round over a screen that fills it, and its edges straight", async () => {
    const { page } = await ready();
    const card = await page.locator("main.card").evaluate((el) => {
      const fill = document.createElement("div");
      fill.style.cssText = "position:absolute;inset:0;z-index:5;background:#ff00ff";
      el.querySelector(".view")!.append(fill);
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    });
    const png = (await page.screenshot()).toString("base64");
    // The screen's colour at each point, read back from the picture of the window.
    const magenta = await page.evaluate(
      async ({ png, points }) => {
        const picture = new Image();
        picture.src = `data:image/png;base64,${png}`;
        await picture.decode();
        const canvas = document.createElement("canvas");
        canvas.width = picture.width;
        canvas.height = picture.height;
        const context = canvas.getContext("2d")!;
        context.drawImage(picture, 0, 0);
        return points.map(([x, y]) => {
          const [r = 0, g = 0, b = 0] = context.getImageData(Math.floor(x), Math.floor(y), 1, 1).data;
          return r > 200 && g < 60 && b > 200;
        });
      },
      {
        png,
        points: <[number, number][]>[
          // The four corners' outermost pixels, then a point inside each corner's curve.
          [card.left + 1, card.top + 1],
          [card.right - 2, card.top + 1],
          [card.left + 1, card.bottom - 2],
          [card.right - 2, card.bottom - 2],
          [card.left + 8, card.top + 8],
          [card.right - 9, card.bottom - 9],
          // The middle of the top and left edges.
          [(card.left + card.right) / 2, card.top + 1],
          [card.left + 1, (card.top + card.bottom) / 2],
        ],
      },
    );
    expect(magenta).toEqual([false, false, false, false, true, true, true, true]);
  });

  it("does nothing with the window buttons outside the shell", async () => {
    const { page, errors } = await ready({ bridge: null });
    expect(await page.locator(".frame").count()).toBe(0);
    expect(errors).toEqual([]);
  });
});

describe("toasts and dialogs", () => {
  it("keeps three toasts at most and runs a toast's action", async () => {
    const { page, shot, violations } = await ready();
    await probe(page);
    await page.evaluate(() => {
      const { toasts } = (window as unknown as { __probe: { toasts: { show: Function } } }).__probe;
      // Shown for a minute: a loaded machine's screenshot can outlast the usual 3.2 s.
      for (const text of ["하나", "둘", "셋"]) toasts.show(text, undefined, 60_000);
      toasts.show(
        "넷",
        { label: "되돌리기", run: () => ((window as unknown as { undone: boolean }).undone = true) },
        60_000,
      );
    });
    const status = page.getByRole("status");
    await status.getByText("넷").waitFor();
    expect(await status.locator(".toast .text").allTextContents()).toEqual(["둘", "셋", "넷"]);
    await shot("toasts");
    await status.getByRole("button", { name: "되돌리기" }).click();
    expect(await page.evaluate(() => (window as unknown as { undone: boolean }).undone)).toBe(true);
    expect(await status.locator(".toast .text").allTextContents()).toEqual(["둘", "셋"]);
    expect(violations).toEqual([]);
  });

  it("asks, validates, confirms with Enter and cancels with Escape without reaching other keys", async () => {
    const { page, shot, violations } = await ready();
    await probe(page);
    const answer = page.evaluate(() => {
      const { dialogs } = (window as unknown as { __probe: { dialogs: { ask: Function } } }).__probe;
      return dialogs.ask({
        title: "재생 목록 이름",
        fields: [{ value: "새 목록", label: "이름" }],
        ok: "저장",
        validate: (v: string[]) => (v[0]!.trim() ? null : "이름을 넣어 주세요"),
      });
    });
    const dialog = page.getByRole("dialog");
    const input = dialog.getByRole("textbox", { name: "이름" });
    await input.waitFor();
    expect(await input.evaluate((el: HTMLInputElement) => [el.selectionStart, el.selectionEnd])).toEqual([0, 4]);
    await input.fill(" ");
    await page.keyboard.press("Enter");
    await dialog.getByRole("alert").waitFor();
    expect(await input.getAttribute("aria-invalid")).toBe("true");
    await shot("dialog-error");
    await input.fill("내 목록");
    expect(await dialog.getByRole("alert").count()).toBe(0);
    await page.keyboard.press("Enter");
    expect(await answer).toEqual(["내 목록"]);

    await page.evaluate(() => {
      window.addEventListener("keydown", (e) => e.key === "Escape" && ((window as unknown as { leaked: boolean }).leaked = true));
    });
    const cancelled = page.evaluate(() =>
      (window as unknown as { __probe: { dialogs: { confirm: Function } } }).__probe.dialogs.confirm("정말 지울까요?", "되돌릴 수 없어요", "삭제", true),
    );
    await dialog.getByRole("button", { name: "삭제" }).waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("삭제");
    await page.keyboard.press("Escape");
    expect(await cancelled).toBe(false);
    expect(await page.evaluate(() => (window as unknown as { leaked?: boolean }).leaked)).toBeUndefined();
    expect(violations).toEqual([]);
  });
});
