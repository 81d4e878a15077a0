// Where the player screen's notices and the engine's subtitles go: clear of its seek bar and
// control row, and of an open side panel.
import type { PanelId } from "./actions.svelte";

// Window pixels above the bottom edge that the seek bar and the control row take; the player's
// cards sit at this height.
export const CONTROLS_HEIGHT = 150;
// Notices on the player go below its title bar.
export const TITLE_HEIGHT = 72;
const EDGE = 16;

// The side panels' widths, as their components draw them; dialogs are not side panels.
const SIDE_WIDTH: Partial<Record<PanelId, number>> = { subs: 360, video: 340, bookmarks: 340, playlist: 340 };
const LINES_WIDTH = 480;

// How far from the window's right edge an open side panel reaches, with a gap: 0 without one.
export function sideInset(panel: PanelId, subsTab: string): number {
  const width = panel === "subs" && subsTab === "lines" ? LINES_WIDTH : (SIDE_WIDTH[panel] ?? 0);
  return width > 0 ? width + 2 * EDGE : 0;
}
