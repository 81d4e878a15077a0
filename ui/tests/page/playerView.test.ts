// The player screen over the video, against the stand-in bridge under the enforced CSP.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, unmarkedFocus, waitForMark, type Harness } from "./browser";
import { callCount, playing, ready as readyWith, WIDTHS, type W } from "./playerPage";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

const ready = (width = 1280, answers: Record<string, unknown> = {}) => readyWith(harness, width, answers);

describe("player screen", () => {
  it("shows the controls over a playing video", async () => {
    const { page, violations, shot } = await ready();
    await playing(page);
    await page.getByRole("button", { name: "일시정지" }).first().waitFor();
    expect(await page.locator(".player button.time").textContent()).toMatch(/^0:00:\d\d \/ 1:02:05$/);
    await shot("player-playing-1280");
    expect(violations).toEqual([]);
  });
});

// Which controls show at each width: [label, shown from this width up].
const BREAKPOINT_CONTROLS: Array<[string, number]> = [
  ["일시정지", 0],
  ["음량", 641],
  ["다음 파일", 1181],
  ["재생 목록", 921],
  ["자막과 소리", 0],
  ["전체 화면", 0],
];

describe("player screen at each width", () => {
  it.each(WIDTHS)("shows the controls its width allows at %i px", async (width) => {
    const { page, violations, shot } = await ready(width);
    await playing(page, { chapters: [{ time: 0, title: "처음" }, { time: 600, title: "둘째" }], chapter: 0 });
    for (const [label, from] of BREAKPOINT_CONTROLS) {
      const control = page.locator(`.player [aria-label="${label}"]`).first();
      expect(await control.isVisible(), `${label} at ${width}`).toBe(width >= from);
    }
    expect(await page.locator('.player [aria-label="이전 챕터"]').isVisible()).toBe(width > 1240);
    expect(await page.locator('.player [role="group"][aria-label="챕터"]').isVisible()).toBe(width > 1100);
    await shot(`player-controls-${width}`);
    expect(violations).toEqual([]);
  });
});

describe("player screen states and panels", () => {
  it("shows the centre states: paused, ended, the error card and buffering", async () => {
    const { page, violations, shot } = await ready();
    await playing(page, { paused: true });
    await page.locator('.center [aria-label="재생"]').waitFor();
    await shot("player-paused");
    await page.evaluate(() => Object.assign((window as unknown as W).__player.player, { paused: false, eof: true, kind: "audio" }));
    await page.getByText("다시 보기", { exact: true }).waitFor();
    await shot("player-ended");
    // The caption under the replay circle is part of the control.
    const from = await callCount(page);
    await page.getByText("다시 보기", { exact: true }).click();
    await page.waitForFunction((n) => (window as unknown as W).__fake.calls.slice(n).some((c) => c.cmd === "mpv_set" && c.args.name === "pause"), from);
    expect(await page.evaluate(() => (window as unknown as W).__player.player.paused)).toBe(false);
    await page.evaluate(() => Object.assign((window as unknown as W).__player.player, { paused: false, eof: true }));
    await page.evaluate(() => Object.assign((window as unknown as W).__player.player, { eof: false, error: "Failed to open" }));
    await page.getByRole("alert").getByText("돌아가기").waitFor();
    expect(await page.getByRole("alert").getByText("다시 시도").count()).toBe(1);
    await shot("player-error");
    await page.evaluate(() => Object.assign((window as unknown as W).__player.player, { error: null, buffering: true }));
    await page.getByRole("status", { name: "불러오는 중" }).waitFor();
    expect(violations).toEqual([]);
  });

  it("keeps the centre's replay and play buttons clear of the title bar and the seek bar in the smallest window", async () => {
    const { page, violations, shot } = await readyWith(harness, 480, {}, {}, 300);
    await playing(page, { paused: true });
    const clear = async (selector: string) => {
      const [button, top, seek] = await Promise.all(
        [selector, ".top-chrome", ".seek-wrap"].map((s) => page.locator(s).first().evaluate((el) => el.getBoundingClientRect().toJSON())),
      );
      expect(button.top, selector).toBeGreaterThanOrEqual(top.bottom);
      expect(button.bottom, selector).toBeLessThanOrEqual(seek.top);
    };
    await page.locator('.center [aria-label="재생"]').waitFor();
    await clear('.center [aria-label="재생"]');
    await page.evaluate(() => Object.assign((window as unknown as W).__player.player, { paused: false, eof: true, kind: "audio" }));
    await page.getByText("다시 보기", { exact: true }).waitFor();
    await clear(".replay-box");
    await shot("player-ended-480x300");
    expect(violations).toEqual([]);
  });

  it("counts the connecting time from 3 s and offers a reconnect from 12 s", async () => {
    const { page, violations, shot } = await ready();
    await playing(page, { loading: true, stage: "connecting", kind: "live", title: "채널" });
    await page.evaluate(() => ((window as unknown as W).__player.player.openedAt = performance.now() - 3200));
    await page.getByTestId("connect-seconds").filter({ hasText: "3초" }).waitFor();
    expect(await page.locator(".state").textContent()).toBe("방송에 연결하는 중 · 3초");
    expect(await page.getByText("다시 연결").count()).toBe(0);
    await shot("player-connecting-3s");
    await page.evaluate(() => ((window as unknown as W).__player.player.openedAt = performance.now() - 12_100));
    await page.getByText("다시 연결").waitFor();
    expect(await page.getByText("다른 채널").count()).toBe(1);
    await shot("player-connecting-12s");
    expect(violations).toEqual([]);
  });

  it("shows a toast and the context menu over the open player", async () => {
    const { page, violations, shot } = await ready();
    await playing(page);
    await page.evaluate(() => {
      const w = window as unknown as W & { __probe: { toasts: { show(text: string): void } } };
      w.__probe.toasts.show("저장했어요 · clip.mp4");
    });
    await page.mouse.click(640, 300, { button: "right" });
    const toast = page.getByText("저장했어요 · clip.mp4");
    const item = page.getByRole("menuitem", { name: "스크린샷" });
    await item.waitFor();
    expect(await toast.isVisible()).toBe(true);
    // Above the seek bar and the control row, never over them.
    const [card, chrome] = await Promise.all([page.locator(".toast").boundingBox(), page.locator(".bottom-chrome").boundingBox()]);
    expect(card!.y + card!.height).toBeLessThanOrEqual(chrome!.y);
    await shot("player-toast-and-menu");
    // A click on the picture right after the menu closed does not pause.
    await page.mouse.click(640, 300);
    await page.mouse.click(640, 300);
    expect(await page.evaluate(() => (window as unknown as W).__player.player.paused)).toBe(false);
    expect(violations).toEqual([]);
  });

  it("takes the focus as it opens and gives it back to what opened it as it closes", async () => {
    const { page, violations } = await ready();
    const videos = page.getByRole("navigation").getByRole("button", { name: "영상", exact: true });
    await videos.focus();
    await playing(page);
    await page.waitForFunction(() => document.activeElement?.classList.contains("player"));
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("뒤로");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".player") === null);
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "영상");
    expect(violations).toEqual([]);
  });

  it("marks the keyboard focus on each of its controls, the seek bar included", async () => {
    const { page } = await ready();
    await playing(page, { chapters: [{ time: 0, title: "처음" }, { time: 600, title: "둘째" }], chapter: 0 });
    expect(await unmarkedFocus(page, 26)).toEqual([]);
  });

  it("keeps the controls shown while keyboard focus is on one of them", async () => {
    const { page, violations } = await ready();
    await playing(page);
    const player = page.locator(".player");
    await page.keyboard.press("Tab");
    await page.waitForFunction(() => document.activeElement?.closest(".chrome") !== null);
    // Longer than the 2 s after which a playing video's controls hide.
    await page.waitForTimeout(2600);
    expect(await player.getAttribute("class")).not.toContain("hidden");
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await page.waitForFunction(() => document.querySelector(".player")!.classList.contains("hidden"), null, { timeout: 5000 });
    expect(violations).toEqual([]);
  });

  it("opens each panel and dialog from its control, and a press outside closes it", async () => {
    const { page, violations, shot } = await ready();
    await playing(page, {
      tracks: [
        { id: 1, type: "video", selected: true },
        { id: 1, type: "sub", lang: "ko", selected: true },
        { id: 2, type: "sub", lang: "en" },
        { id: 1, type: "audio", selected: true },
      ],
      sid: 1,
      subDelay: -1.25,
    });
    await page.locator('.player [aria-label="자막과 소리"]').click();
    const subs = page.getByRole("complementary", { name: "자막과 소리" });
    await subs.waitFor();
    expect(await page.getByTestId("sub-delay").textContent()).toBe("\u22121.3초");
    await shot("player-panel-subs");
    await page.mouse.click(300, 30);
    await subs.waitFor({ state: "detached" });
    // The bookmark count follows the panel's title after a space.
    await page.evaluate(() => ((window as unknown as W).__player.bookmarks.list = [{ name: "장면", time: 12, created: 1 }]));
    for (const [panel, role, name] of [
      ["bookmarks", "complementary", "책갈피"],
      ["playlist", "complementary", "재생 목록"],
      ["goto", "dialog", "시간으로 이동"],
      ["url", "dialog", "주소 열기"],
      ["help", "dialog", "단축키"],
      ["speed", "dialog", "재생 속도"],
    ] as const) {
      await page.evaluate((p) => (window as unknown as W).__player.playerUi.togglePanel(p), panel);
      await page.getByRole(role, { name }).first().waitFor();
      await shot(`player-panel-${panel}`);
      if (panel === "bookmarks") expect(await page.getByRole(role, { name }).locator(".title").textContent()).toBe("책갈피 1");
      await page.evaluate(() => (window as unknown as W).__player.playerUi.closePanel());
      await page.getByRole(role, { name }).first().waitFor({ state: "detached" });
    }
    expect(violations).toEqual([]);
  });

  // The screen is transparent over the video: a panel without a card of its own would leave its
  // texts on whatever picture plays. A bright yellow screen stands in for the picture.
  it("draws each popup and panel on a dark card over a bright picture", async () => {
    const { page, violations } = await ready();
    await playing(page, { abLoopA: 10, abLoopB: 20 });
    await page.evaluate(() => {
      (document.querySelector(".player") as HTMLElement).style.background = "rgb(255, 255, 0)";
      (window as unknown as W).__player.playerUi.hovering = true;
    });
    // The share of the card's pixels where the yellow picture shows through.
    const seeThrough = async (selector: string) => {
      const card = page.locator(selector).first();
      await card.waitFor();
      // Past the 200 ms entrance, which fades the card in.
      await page.waitForTimeout(300);
      const png = (await card.screenshot()).toString("base64");
      return page.evaluate(async (data) => {
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const ctx = canvas.getContext("2d")!;
        ctx.drawImage(bitmap, 0, 0);
        const pixels = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
        let yellow = 0;
        for (let i = 0; i < pixels.length; i += 4) if (pixels[i]! > 200 && pixels[i + 1]! > 200 && pixels[i + 2]! < 80) yellow++;
        return yellow / (pixels.length / 4);
      }, png);
    };
    for (const [panel, selector] of [
      ["speed", '[role="dialog"][aria-label="재생 속도"]'],
      ["eq", ".eq-panel"],
      ["subs", '[aria-label="자막과 소리"][data-panel]'],
      ["playlist", '[aria-label="재생 목록"][data-panel]'],
      ["bookmarks", '[aria-label="책갈피"][data-panel]'],
      ["goto", '[role="dialog"][aria-label="시간으로 이동"]'],
    ] as const) {
      await page.evaluate((p) => (window as unknown as W).__player.playerUi.togglePanel(p), panel);
      expect(await seeThrough(selector), `the picture shows through the ${panel} panel`).toBeLessThan(0.05);
      await page.evaluate(() => (window as unknown as W).__player.playerUi.closePanel());
      await page.locator(selector).first().waitFor({ state: "detached" });
    }
    await page.locator('.player [aria-label="구간 저장"]').click();
    expect(await seeThrough('[role="menu"][aria-label="구간 저장"]'), "the picture shows through the clip menu").toBeLessThan(0.05);
    expect(violations).toEqual([]);
  });

  it("shows the resume notice and the next-episode countdown", async () => {
    const { page, violations, shot } = await ready();
    await playing(page, { resumedFrom: 754 });
    await page.getByText("0:12:34부터 이어서 봐요").waitFor();
    await shot("player-resume");
    await page.evaluate(() => {
      const { autoNext } = (window as unknown as W).__player;
      Object.assign(autoNext, { nextPath: "/media/영화/clip 2.mkv", nextTitle: "clip 2", delayMs: 5000, startedAt: performance.now() });
    });
    await page.getByTestId("next-seconds").filter({ hasText: "5초 후" }).waitFor();
    await page.getByTestId("next-seconds").filter({ hasText: "4초 후" }).waitFor();
    await shot("player-next-episode");
    expect(violations).toEqual([]);
  });

  it("draws the mini overlay and the idle screen", async () => {
    const { page, violations, shot } = await ready(480, {});
    await playing(page, { paused: true });
    await page.evaluate(() => (window as unknown as W).__player.windowModes.enterMini());
    await page.getByRole("region", { name: "미니 플레이어" }).waitFor();
    await shot("player-mini");
    await page.evaluate(() => (window as unknown as W).__player.windowModes.exitMini());
    await page.evaluate(() => {
      const { player, nav } = (window as unknown as W).__player;
      player.url = null;
      nav.go("launcher");
    });
    const idle = page.getByRole("region", { name: "재생할 파일 없음" });
    await idle.waitFor();
    await shot("player-idle");
    // Nothing lies over the idle screen: each button is what a pointer at its centre hits.
    for (const [name, hint] of [["파일 열기", "파일 열기 (Ctrl+O)"], ["폴더 열기", "폴더 열기 (Ctrl+Shift+O)"], ["주소 열기", "주소 열기 (Ctrl+U)"]]) {
      const button = idle.getByRole("button", { name, exact: true });
      expect(await button.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        return hit !== null && el.contains(hit);
      }), name).toBe(true);
      await button.hover();
      await page.getByRole("tooltip").filter({ hasText: hint }).waitFor();
      await page.mouse.move(0, 0);
    }
    expect(violations).toEqual([]);
  });
});

describe("player screen frames", () => {
  it("asks for no animation frames while paused, or playing with the controls hidden", async () => {
    const { page } = await ready();
    await playing(page, { paused: true });
    const frames = async (setup: { paused: boolean; hide: boolean }) => {
      await page.evaluate((s) => {
        const w = window as unknown as W & { __rafs: number; __realRaf?: typeof requestAnimationFrame };
        const { player, playerUi } = w.__player;
        player.paused = s.paused;
        playerUi.poke();
        w.__realRaf ??= window.requestAnimationFrame.bind(window);
        w.__rafs = 0;
        window.requestAnimationFrame = (cb) => {
          w.__rafs++;
          return w.__realRaf!(cb);
        };
      }, setup);
      // Past the 1,000 ms input window, and past the controls' 2,000 ms hiding when they hide.
      await page.waitForTimeout(setup.hide ? 2500 : 1200);
      if (setup.hide) expect(await page.evaluate(() => (window as unknown as W).__player.playerUi.controlsVisible)).toBe(false);
      const start = await page.evaluate(() => (window as unknown as { __rafs: number }).__rafs);
      await page.waitForTimeout(5000);
      return (await page.evaluate(() => (window as unknown as { __rafs: number }).__rafs)) - start;
    };
    expect(await frames({ paused: true, hide: false })).toBe(0);
    expect(await frames({ paused: false, hide: true })).toBe(0);
    await page.evaluate(() => ((window as unknown as W).__player.playerUi.hovering = true));
    expect(await frames({ paused: false, hide: false })).toBeGreaterThan(10);
  }, 90_000);

  // Faded controls are still drawn: each write into them made the view compose the whole window
  // again, over a core on a software renderer while a video played.
  it("writes nothing into the faded controls while the position moves on", async () => {
    const { page } = await ready();
    await playing(page, { duration: 60 });
    const writes = async (hide: boolean) => {
      await page.evaluate((hide) => {
        const { playerUi } = (window as unknown as W).__player;
        playerUi.hovering = !hide;
        playerUi.poke();
      }, hide);
      // Past the controls' 2,000 ms hiding.
      await page.waitForTimeout(hide ? 2500 : 300);
      expect(await page.evaluate(() => (window as unknown as W).__player.playerUi.controlsVisible)).toBe(!hide);
      return page.evaluate(async () => {
        const { player } = (window as unknown as W).__player;
        let count = 0;
        const observer = new MutationObserver((list) => {
          for (const m of list) if (m.type !== "attributes" || m.attributeName === "style") count++;
        });
        observer.observe(document.querySelector(".bottom-chrome")!, { subtree: true, childList: true, characterData: true, attributes: true });
        // Playback's position events, 25 a second for two seconds.
        for (let i = 0; i < 50; i++) {
          player.timePos += 0.04;
          await new Promise((done) => setTimeout(done, 40));
        }
        observer.disconnect();
        return count;
      });
    };
    expect(await writes(true)).toBe(0);
    expect(await writes(false)).toBeGreaterThan(10);
  }, 90_000);
});

describe("seek bar preview", () => {
  it("shows a picture that arrives while the video plays on", async () => {
    const open = await harness.open({
      width: 1280,
      height: 720,
      bridge: shellBridge({}, { answers: { mpv_command: null, mpv_set: null }, hold: ["thumbnail_at"] }),
    });
    const { page, violations } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await probe(page);
    await playing(page);
    const bar = page.locator(".player .seek .bar");
    const box = (await bar.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForFunction(() =>
      (window as unknown as { __fake: { pendingNames: () => string[] } }).__fake.pendingNames().includes("thumbnail_at"),
    );
    // The position moves on while the picture is decoded, as it does on every tick of playback.
    for (const t of [6, 7, 8]) {
      await page.evaluate((t) => ((window as unknown as W).__player.player.timePos = t), t);
      await page.waitForTimeout(20);
    }
    const pixel =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
    await page.evaluate((src) => (window as unknown as { __fake: { release: (c: string, v: string) => void } }).__fake.release("thumbnail_at", src), pixel);
    await page.locator(".player img.preview").waitFor({ timeout: 5000 });
    expect(await page.locator(".player img.preview").getAttribute("src")).toBe(pixel);
    expect(violations).toEqual([]);
  });
});
