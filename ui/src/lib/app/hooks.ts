// Registration points: later features plug their pieces into start-up and the frame here.
//
// Two kinds of point:
// - Single-owner hooks (`hooks`, filled with `provide`): one feature owns each. A second
//   `provide` of the same name throws, so a clash fails at start-up (features.ts is evaluated
//   before the page mounts) and in tests instead of silently replacing the first owner.
//   `hooks` is a plain object, so a reader inside `$derived` does not notice a hook provided
//   after it first ran: a hook the frame or the home screen reads is provided in features.ts;
//   laterFeatures.ts, loaded once the window shows and before any other screen, provides the
//   hooks only those screens, the player and start-up's later steps use.
// - Contribution points (`contribute`): several features add to one point, and the point runs
//   them in the order its row of CONTRIBUTION_ORDER states, whatever order they registered in.
//   Each name contributes once; a second contribution under one name throws.
//     shellMounted  started when the frame mounts (the data the frame keeps fresh: hub lists,
//                   reloads on a view change, the history after the player, the episode
//                   position save, the station failure tracker), disposed in reverse order
//     refresh       F5 and the frame menu's refresh, with the current view
//     closeWindow   "끝내기": run one after another, each awaited; a failure is logged and the
//                   next still runs, so the window closes even when a save fails
//     closeFlush    the title bars' close buttons: what must not be lost (a key still waiting
//                   for its timer), sent before the window closes at once
//
// Screens (`registerScreen`, screens.svelte.ts) and trackers (`registerTracker`) are single-owner
// too: one registration per key.
import { untrack } from "svelte";
import type { LaunchAction } from "../api/types";
import type { Dispose } from "../api/types";
import type { ViewId } from "../stores/nav.svelte";
import type { MenuEntry } from "../services/contextMenu.svelte";

export type { Dispose };
export type StartMode = "tv" | "radio";

export interface DropPoint {
  x: number;
  y: number;
}

// A drop target inside a screen (the music screen's playlists): offered a drop first.
export interface DropTarget {
  over(position: DropPoint): void;
  drop(paths: string[], position: DropPoint): boolean;
  clear(): void;
}

// The play queue as the now-playing bar drives it (the music feature provides it).
export interface NowQueue {
  readonly active: boolean;
  readonly shuffle: boolean;
  readonly repeat: "off" | "all" | "one" | string;
  toggleShuffle(): void;
  prev(): void;
  next(): void;
  cycleRepeat(): void;
}

export interface Hooks {
  // Registers the features the first screen does not use (start-up loads them once the window
  // shows; each screen's loader waits for them).
  laterFeatures?: () => Promise<void>;
  playerInit?: () => Promise<void>;
  pushEngineSettings?: () => Promise<void>;
  mediaSession?: () => Promise<Dispose>;
  openFiles?: (paths: string[]) => Promise<void>;
  runLaunchAction?: (action: LaunchAction) => Promise<void>;
  autoplayStart?: (mode: StartMode) => Promise<void>;
  scheduleUpdateCheck?: () => Dispose;
  podcastDownloads?: () => Promise<Dispose>;
  // The frame's pieces that belong to other screens.
  pickAndOpenFiles?: () => Promise<void>;
  openFolderDialog?: () => Promise<void>;
  addFolder?: () => Promise<void>;
  selectFolder?: (folder: string | null) => void;
  selectedFolder?: () => string | null;
  musicTop?: () => void;
  recentMenu?: () => MenuEntry[];
  switchStartScreen?: (mode: string, autoplay?: boolean) => Promise<void>;
  assocSetup?: () => Promise<void>;
  newEpisodes?: () => number;
  isPlaying?: () => boolean;
  // An address is open in the player (its seek bar and control row show while it is open).
  hasMedia?: () => boolean;
  // The online-video preparation of an address before it is opened (resolving a site's page).
  ensureOnlineVideo?: (url: string) => Promise<unknown>;
  // The player's neighbours: the play queue takes next and previous while it is active
  // (resolves true when it did); full screen, leaving it and the mini player.
  queueStep?: (direction: 1 | -1) => Promise<boolean>;
  // Whether the active play queue has a next or previous item; null while it is not active.
  queueHas?: (direction: 1 | -1) => boolean | null;
  toggleFullscreen?: () => Promise<void>;
  // How far an open side panel of the player reaches in from the window's right edge.
  playerSideInset?: () => number;
  escape?: () => void;
  exitMini?: () => Promise<void>;
  musicDropTarget?: () => DropTarget | null;
  // The player screen's neighbours: the key handler's hold (taken while the screen shows) with
  // the key labels and help groups.
  installKeys?: () => Dispose;
  keyLabelFor?: (action: string) => string;
  setKeymap?: (layout: string) => void;
  keyHelp?: () => ReadonlyArray<{ group: string; rows: ReadonlyArray<{ label: string; keys: string }> }>;
  // The now-playing bar's neighbours in music: the queue, and opening the music view at the
  // playing file's album or at a panel ("next") of its now-playing area.
  nowQueue?: () => NowQueue;
  openMusicNow?: (panel?: "next") => void;
}


export const hooks: Hooks = {};

export function provide<K extends keyof Hooks>(name: K, value: NonNullable<Hooks[K]>): void {
  if (hooks[name] !== undefined) throw new Error(`hook "${name}" is provided twice`);
  hooks[name] = value;
}

// The order each contribution point runs its contributions in. Add a name here to contribute.
export const CONTRIBUTION_ORDER = {
  shellMounted: ["hubLists", "viewReload", "historyAfterPlayer", "episodeProgress", "stationFailures"],
  refresh: ["hub"],
  closeWindow: ["savePosition", "settingsKeys", "playsClear", "close"],
  closeFlush: ["settingsKeys", "playsClear"],
} as const;

// What each point's contributions are.
export interface ContributionKinds {
  shellMounted: () => Dispose;
  refresh: (view: ViewId) => void;
  closeWindow: () => Promise<void>;
  closeFlush: () => Promise<void>;
}

export type Point = keyof typeof CONTRIBUTION_ORDER;
export type ContributionName<P extends Point> = (typeof CONTRIBUTION_ORDER)[P][number];

const contributions: { [P in Point]: Map<string, ContributionKinds[P]> } = {
  shellMounted: new Map(),
  refresh: new Map(),
  closeWindow: new Map(),
  closeFlush: new Map(),
};

export function contribute<P extends Point>(
  point: P,
  name: ContributionName<P>,
  run: ContributionKinds[P],
): void {
  const map = contributions[point] as Map<string, ContributionKinds[P]>;
  if (map.has(name)) throw new Error(`"${name}" contributes to ${point} twice`);
  map.set(name, run);
}

// The point's contributions in their stated order.
export function contributionsTo<P extends Point>(point: P): ContributionKinds[P][] {
  const map = contributions[point] as Map<string, ContributionKinds[P]>;
  const order = CONTRIBUTION_ORDER[point] as readonly string[];
  return order.flatMap((name) => {
    const run = map.get(name);
    return run ? [run] : [];
  });
}

export function hasContributions(point: Point): boolean {
  return contributions[point].size > 0;
}

// Starts every shellMounted contribution; the dispose stops them in reverse order.
// Untracked: what the contributions read as they start must not restart them all when it changes.
export function startShellMounted(): Dispose {
  const stops: Dispose[] = [];
  untrack(() => {
    for (const start of contributionsTo("shellMounted")) {
      try {
        stops.push(start());
      } catch (error) {
        console.warn("shellMounted contribution failed", error);
      }
    }
  });
  return () => {
    for (const stop of stops.reverse()) stop();
  };
}

export function runRefresh(view: ViewId): void {
  for (const run of contributionsTo("refresh")) {
    try {
      run(view);
    } catch (error) {
      console.warn("refresh contribution failed", error);
    }
  }
}

async function runInTurn(point: "closeWindow" | "closeFlush"): Promise<void> {
  for (const run of contributionsTo(point)) {
    try {
      await run();
    } catch (error) {
      console.warn(`${point} contribution failed`, error);
    }
  }
}

export const runCloseWindow = (): Promise<void> => runInTurn("closeWindow");
export const runCloseFlush = (): Promise<void> => runInTurn("closeFlush");

// Trackers started by start-up after its listeners, always in this order.
export const TRACKER_ORDER = [
  "engineSettings",
  "queue",
  "frameTickerGate",
  "keys",
  "subMargin",
  "subLines",
  "bookmarks",
  "noAudioDevice",
] as const;
export type TrackerName = (typeof TRACKER_ORDER)[number];

export const trackers = new Map<TrackerName, () => Dispose>();

export function registerTracker(name: TrackerName, start: () => Dispose): void {
  if (trackers.has(name)) throw new Error(`tracker "${name}" is registered twice`);
  trackers.set(name, start);
}

// Inspection handle entries: objects as they are, or loaders of a module on demand.
export const debugEntries: Record<string, unknown> = {};

export function registerDebug(name: string, value: unknown): void {
  debugEntries[name] = value;
}
