// Registration points: later features plug their pieces into start-up and the frame here.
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

export interface Hooks {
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
  refresh?: (view: ViewId) => void;
  recentMenu?: () => MenuEntry[];
  switchStartScreen?: (mode: string) => Promise<void>;
  assocSetup?: () => Promise<void>;
  closeWindow?: () => Promise<void>;
  newEpisodes?: () => number;
  isPlaying?: () => boolean;
  musicDropTarget?: () => DropTarget | null;
  shellMounted?: () => Dispose;
}

export const hooks: Hooks = {};

export function provide<K extends keyof Hooks>(name: K, value: NonNullable<Hooks[K]>): void {
  hooks[name] = value;
}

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
  trackers.set(name, start);
}

// Inspection handle entries: objects as they are, or loaders of a module on demand.
export const debugEntries: Record<string, unknown> = {};

export function registerDebug(name: string, value: unknown): void {
  debugEntries[name] = value;
}
