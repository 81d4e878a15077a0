// Files dropped onto the window: the music screen's playlists first, else they are opened.
import { listen } from "../api/backend";
import { nav } from "../stores/nav.svelte";
import { hooks, type Dispose, type DropPoint } from "./hooks";

interface DropPayload {
  paths?: string[];
  position?: DropPoint;
}

const ORIGIN: DropPoint = { x: 0, y: 0 };

function musicTarget() {
  return nav.view === "music" && !nav.playerOpen ? (hooks.musicDropTarget?.() ?? null) : null;
}

export function handleOver(payload: DropPayload): void {
  musicTarget()?.over(payload.position ?? ORIGIN);
}

export function handleDrop(payload: DropPayload): void {
  const paths = payload.paths ?? [];
  if (paths.length === 0) return;
  const taken = musicTarget()?.drop(paths, payload.position ?? ORIGIN) ?? false;
  if (!taken) void hooks.openFiles?.(paths);
}

export function handleLeave(): void {
  hooks.musicDropTarget?.()?.clear();
}

export async function listenDrops(): Promise<Dispose> {
  const releases = await Promise.all([
    listen<DropPayload>("drag-over", handleOver),
    listen<DropPayload>("drag-drop", handleDrop),
    listen<DropPayload>("drag-leave", handleLeave),
  ]);
  return () => releases.forEach((release) => release());
}
