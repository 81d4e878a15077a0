// Brings the page from its first module to a revealed window, then connects the rest.
import { tick } from "svelte";
import { BackendApi, inShell, listen, shellOp } from "../api/backend";
import type { LaunchAction } from "../api/types";
import { applyLanguage, i18n, t } from "../i18n/i18n.svelte";
import { kindFromUrl } from "../media/extensions";
import { baseName } from "../paths";
import { installBrowserGuard } from "../services/guard";
import { toasts } from "../services/toasts.svelte";
import { nav, sidebar, type ViewId } from "../stores/nav.svelte";
import { settings } from "../stores/settings.svelte";
import { listenDrops } from "./drop";
import { debugEntries, hooks, TRACKER_ORDER, trackers, type Dispose } from "./hooks";
import { PRELOAD_ORDER, screens, type ScreenKey } from "./screens.svelte";
import { startLanguageWatcher, startThemeWatcher } from "./watchers";

export const startupState = $state({ ready: false });

// Settles once the window has been revealed (or the reveal has failed). The backend answers
// commands one after another while its engine starts, so the player's first engine requests
// wait for this rather than hold up the reveal.
let markShown: () => void = () => {};
export const windowShown = new Promise<void>((done) => (markShown = done));

const FIRST_VIEW: Record<string, ViewId> = {
  ask: "welcome",
  player: "launcher",
  music: "music",
  tv: "live",
  radio: "radio",
};

const FIRST_SCREEN: Partial<Record<ViewId, ScreenKey>> = {
  welcome: "welcome",
  launcher: "player",
  live: "live",
  radio: "radio",
  music: "music",
};

const FONT_WAIT_MS = 300;
// The characters of the last revealed first screen, whose font slices the next start fetches
// while its code is still loading.
const FONT_TEXT_KEY = "quen.firstScreenChars";
const FONT_TEXT_MAX = 2000;
const PRELOAD_DELAY_MS = 300;

export function firstView(startMode: string): ViewId {
  return FIRST_VIEW[startMode] ?? "home";
}

function mark(name: string, detail?: unknown): void {
  try {
    performance.mark(name, { detail });
  } catch {
    // a mark never stops start-up
  }
}

const noop: Dispose = () => {};

// The font comes in pieces by character range: this loads those the first screen's text uses.
function fontReady(): Promise<void> {
  const wait = (async () => {
    try {
      await document.fonts.load("1em Pretendard", document.body.textContent || " ");
    } catch {
      // a failed font counts as loaded
    }
  })();
  return Promise.race([wait, new Promise<void>((done) => setTimeout(done, FONT_WAIT_MS))]);
}

function warmFont(): void {
  try {
    const chars = localStorage.getItem(FONT_TEXT_KEY);
    if (chars) document.fonts.load("1em Pretendard", chars).catch(() => {});
  } catch {
    // no storage: the slices load with the first screen
  }
}

function keepFontText(): void {
  try {
    const chars = [...new Set(document.body.textContent ?? "")].join("").slice(0, FONT_TEXT_MAX);
    localStorage.setItem(FONT_TEXT_KEY, chars);
  } catch {
    // a full or missing storage only loses the head start
  }
}

async function reveal(): Promise<void> {
  await fontReady();
  keepFontText();
  try {
    await BackendApi.window.reveal();
  } catch {
    try {
      await shellOp("window", "show");
    } catch (error) {
      console.warn("show window failed", error);
    }
  }
  // What the user first sees: the size the page was laid out at and anything still moving.
  mark("quen:shown", {
    width: innerWidth,
    height: innerHeight,
    sidebarFolded: sidebar.collapsed,
    playerOpen: nav.playerOpen,
    fontLoaded: document.fonts.check("1em Pretendard", document.body.textContent || " "),
    animations: document.getAnimations().map((a) => (a as CSSTransition).transitionProperty ?? a.id),
  });
  markShown();
}

async function soft(start: (() => Promise<Dispose>) | undefined): Promise<Dispose> {
  if (!start) return noop;
  try {
    return await start();
  } catch {
    return noop;
  }
}

function idle(run: () => void, timeout: number): Dispose {
  if (typeof requestIdleCallback === "function") {
    const handle = requestIdleCallback(run, { timeout });
    return () => cancelIdleCallback(handle);
  }
  const timer = setTimeout(run, 200);
  return () => clearTimeout(timer);
}

// Loads the remaining screens one at a time, each in an idle period.
function startPreloader(): Dispose {
  let cancel: Dispose = noop;
  let stopped = false;
  const step = (index: number) => {
    const key = PRELOAD_ORDER[index];
    if (stopped || key === undefined) return;
    cancel = idle(() => {
      screens[key].load().then(
        () => step(index + 1),
        () => step(index + 1),
      );
    }, 1500);
  };
  const timer = setTimeout(() => step(0), PRELOAD_DELAY_MS);
  cancel = () => clearTimeout(timer);
  return () => {
    stopped = true;
    cancel();
  };
}

// One handle for the run: the later features add their entries to it as they register.
function setDebugHandle(): void {
  const page = window as unknown as { __quen?: Record<string, unknown> };
  page.__quen = Object.assign(page.__quen ?? {}, { nav, settings }, debugEntries);
}

// What the first screen does not use registers now, with the whole language tables; a failed
// load leaves its hooks out, as a failed hook leaves its own step out.
async function laterFeatures(): Promise<void> {
  const texts = i18n.complete().catch(() => {});
  try {
    await hooks.laterFeatures?.();
  } catch (error) {
    console.warn("later features failed to load", error);
  }
  await texts;
  setDebugHandle();
}

// Files named on a command line that are not there: one notice for the launch, naming them.
function tellMissing(paths: string[]): void {
  if (paths.length === 0) return;
  toasts.show(`${t("파일을 찾을 수 없어요")} · ${paths.map((path) => baseName(path)).join(", ")}`);
}

// A second launch's files and action: the answer of app_launch_args releases those held while
// the page started, and they wait here until their handlers are ready.
function heldLaunches() {
  let held: (() => void)[] | null = [];
  const run = (step: () => void) => (held ? held.push(step) : step());
  const start = () =>
    Promise.all([
      listen<string[]>("open-files", (paths) =>
        run(() => {
          mark("event:open-files", paths);
          void hooks.openFiles?.(paths);
        }),
      ),
      soft(() =>
        listen<LaunchAction>("launch-action", (action) =>
          run(() => {
            mark("event:launch-action", action);
            void hooks.runLaunchAction?.(action);
          }),
        ),
      ),
      soft(() =>
        listen<string[]>("launch-missing", (paths) =>
          run(() => {
            mark("event:launch-missing", paths);
            tellMissing(paths);
          }),
        ),
      ),
    ]);
  const release = () => {
    const steps = held ?? [];
    held = null;
    for (const step of steps) step();
  };
  return { start, release };
}

export async function startup(): Promise<Dispose> {
  let disposed = false;
  const disposers: Dispose[] = [];
  const keep = (dispose: Dispose) => disposers.push(dispose);
  const dispose: Dispose = () => {
    disposed = true;
    for (const d of disposers.splice(0)) d();
  };

  warmFont();
  keep(installBrowserGuard());
  setDebugHandle();
  const playerReady = inShell && hooks.playerInit ? hooks.playerInit() : Promise.resolve();

  // The files of the command line are known before the first screen: a video shows the player
  // at once instead of a screen that would flash before it.
  const launches = heldLaunches();
  const launch = inShell
    ? launches.start().then(async (released) => {
        released.forEach((r) => keep(r));
        return BackendApi.app.launchArgs().catch(() => [] as string[]);
      })
    : Promise.resolve([] as string[]);
  launch.catch(() => {});
  await settings.load();
  const view = firstView(settings.value.startMode);
  const launchFiles = inShell ? await launch.catch(() => [] as string[]) : [];
  const playerFirst = launchFiles.length > 0 && kindFromUrl(launchFiles[0]!) === "video";
  const first = playerFirst ? "player" : FIRST_SCREEN[view];
  try {
    // The home screen is all in the page's first file, and so are its texts.
    await applyLanguage(settings.value.language, undefined, undefined, { firstScreen: first === undefined });
  } catch {
    // the page stays in its previous language
  }
  nav.go(view);
  if (playerFirst) nav.openPlayer();
  keep(startThemeWatcher(settings));
  keep(startLanguageWatcher(settings));

  if (first) await screens[first].load().catch(() => {});
  startupState.ready = true;
  await tick();
  mark("quen:home");

  if (!inShell) {
    await laterFeatures();
    return dispose;
  }
  await reveal();

  const later = laterFeatures();
  await playerReady;
  await later;
  const [mediaSession, dropsRelease] = await Promise.all([
    soft(hooks.mediaSession),
    listenDrops(),
    hooks.pushEngineSettings?.(),
  ]);
  keep(mediaSession);
  keep(dropsRelease);

  for (const name of TRACKER_ORDER) {
    const start = trackers.get(name);
    if (start) keep(start());
  }
  launches.release();

  const files = launchFiles;
  mark("quen:launch-args", { files: files.length });
  if (files.length > 0) await hooks.openFiles?.(files);
  const action = await BackendApi.app.launchAction().catch(() => null);
  const mode = settings.value.startMode;
  if (action) await hooks.runLaunchAction?.(action);
  else if (files.length === 0 && (mode === "tv" || mode === "radio"))
    hooks.autoplayStart?.(mode).catch(() => {});
  mark("quen:ready");

  keep(startPreloader());
  if (hooks.scheduleUpdateCheck) keep(hooks.scheduleUpdateCheck());
  keep(
    idle(() => {
      hooks.podcastDownloads?.().then(
        (stop) => (disposed ? stop() : keep(stop)),
        () => {},
      );
    }, 2000),
  );
  return dispose;
}
