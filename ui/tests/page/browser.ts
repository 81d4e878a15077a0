// Debian's Chromium, headless, on a fresh profile, with the page's refused styles and scripts
// collected as failures.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { inject, onTestFinished } from "vitest";
import { fakeBridgeScript, type FakeConfig } from "./fakeBridge";
import { servePage, type PageServer } from "./server";

// Every new context opens a browser window, and each window of this Chromium starts two
// omnibox popup pages of its own (WebUIOmniboxPopup, WebUIOmniboxAimPopup), in a renderer that
// took more of a core than the page under test. Chromium keeps only the last --disable-features
// it is given, so this one repeats Playwright's own list (playwright-core 1.65) beside them.
const PLAYWRIGHT_DISABLED = [
  "AvoidUnnecessaryBeforeUnloadCheckSync",
  "DestroyProfileOnBrowserClose",
  "HttpsUpgrades",
  "HttpsFirstBalancedModeAutoEnable",
  "LensOverlay",
  "MediaRouter",
  "PaintHolding",
  "ThirdPartyStoragePartitioning",
  "AvoidCorsURLLoaderRestartOnRedirect",
  "TcpPortRandomizationWin",
  "OptimizationHints",
  "NetworkTimeServiceQuerying",
  "AimEnabled",
  "PreconnectToSearch",
];
const DISABLED = [...PLAYWRIGHT_DISABLED, "WebUIOmniboxPopup", "WebUIOmniboxAimPopup"];

const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  `--disable-features=${DISABLED.join(",")}`,
];

export interface Harness {
  server: PageServer;
  open(options?: OpenOptions): Promise<OpenPage>;
  close(): Promise<void>;
}

export interface OpenOptions {
  bridge?: FakeConfig | null;
  storage?: Record<string, string>;
  colorScheme?: "light" | "dark";
  width?: number;
  height?: number;
  languages?: string;
}

export interface OpenPage {
  page: Page;
  context: BrowserContext;
  violations: string[];
  errors: string[];
  shot(name: string): Promise<void>;
}

// A bridge that answers start-up like a freshly installed backend, with the given settings.
export function shellBridge(settings: Record<string, unknown> = {}, extra: FakeConfig = {}): FakeConfig {
  return {
    ...extra,
    answers: {
      settings_get: { startMode: "home", language: "ko", theme: "midnight", ...settings },
      window_reveal: null,
      settings_stage: null,
      app_launch_args: [],
      app_launch_action: null,
      ...extra.answers,
    },
  };
}

export const waitForMark = (page: Page, name: string) =>
  page.waitForFunction((n) => performance.getEntriesByName(n).length > 0, name);

export const marks = (page: Page) =>
  page.evaluate(() => performance.getEntriesByType("mark").map((m) => m.name).filter((n) => n.startsWith("quen:")));

export const fakeCalls = (page: Page) => page.evaluate(() => (window as unknown as FakeWindow).__fake.names());

interface FakeWindow {
  __fake: { names(): string[] };
}

// Loads the test build's probe module, which hands over the page's own service instances.
export async function probe(page: Page): Promise<void> {
  for (const url of inject("probeCss")) await page.addStyleTag({ url });
  await page.addScriptTag({ url: inject("probe"), type: "module" });
  await page.waitForFunction(() => "__probe" in window);
}

export async function startHarness(): Promise<Harness> {
  const server = await servePage(inject("dist"));
  const browser: Browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    // Playwright gives every launch a new empty --user-data-dir of its own.
    args: FLAGS,
    headless: true,
  });
  const contexts: BrowserContext[] = [];
  const shots = inject("shots");
  mkdirSync(shots, { recursive: true });

  async function closeContext(context: BrowserContext): Promise<void> {
    const index = contexts.indexOf(context);
    if (index < 0) return;
    contexts.splice(index, 1);
    await context.close();
  }

  async function open(options: OpenOptions = {}): Promise<OpenPage> {
    const context = await browser.newContext({
      viewport: { width: options.width ?? 1280, height: options.height ?? 800 },
      colorScheme: options.colorScheme ?? "dark",
      locale: options.languages ?? "ko-KR",
    });
    contexts.push(context);
    // A page left open keeps its timers and animations running beside every later test of the
    // file, which then took ten times as long: each test's pages close when it ends.
    try {
      onTestFinished(() => closeContext(context));
    } catch {
      // opened outside a test: it closes with the harness
    }
    const violations: string[] = [];
    const errors: string[] = [];
    await context.exposeFunction("__violation", (text: string) => violations.push(text));
    await context.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) => {
        (window as unknown as { __violation(t: string): void }).__violation(
          `${e.violatedDirective} ${e.blockedURI} ${e.sample}`,
        );
      });
    });
    if (options.storage) {
      await context.addInitScript((entries) => {
        if (sessionStorage.getItem("__seeded")) return;
        sessionStorage.setItem("__seeded", "1");
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      }, options.storage);
    }
    if (options.bridge !== null) await context.addInitScript(fakeBridgeScript(options.bridge ?? {}));
    const page = await context.newPage();
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    return {
      page,
      context,
      violations,
      errors,
      shot: async (name) => {
        await page.screenshot({ path: join(shots, `${name}.png`) });
      },
    };
  }

  return {
    server,
    open,
    close: async () => {
      for (const context of [...contexts]) await closeContext(context);
      await browser.close();
      await server.close();
    },
  };
}

// Presses Tab up to `steps` times and names each focused control that shows no focus mark: no
// outline or shadow of its own, on its label or box (one or two levels up), or on a part inside
// it (a slider's track).
export async function unmarkedFocus(page: Page, steps: number): Promise<string[]> {
  const unmarked = new Set<string>();
  for (let i = 0; i < steps; i++) {
    await page.keyboard.press("Tab");
    const name = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      if (!el || el === document.body) return null;
      const marked = (e: Element | null) => {
        if (!e) return false;
        const s = getComputedStyle(e);
        return (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== "none";
      };
      const inside = [...el.querySelectorAll("*")].some(marked);
      if (marked(el) || marked(el.parentElement) || marked(el.parentElement?.parentElement ?? null) || inside) return "";
      return `${el.tagName.toLowerCase()} ${el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 30)}`;
    });
    if (name) unmarked.add(name);
  }
  return [...unmarked];
}
