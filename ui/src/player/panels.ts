// What the side panels decide, apart from their components.
import type { Track, TrackId } from "../lib/player/player.svelte";

// The second-language candidate: another track in another language, else any other track.
export function secondaryCandidate(tracks: readonly Track[], sid: TrackId): Track | null {
  const current = tracks.find((t) => t.id === sid);
  const others = tracks.filter((t) => t.id !== sid);
  if (!current) return others[0] ?? null;
  return others.find((t) => (t.lang ?? "") !== (current.lang ?? "")) ?? others[0] ?? null;
}

export interface Device {
  name: string;
  description?: string;
}

// The engine's device list, named entries only, with "auto" first when the engine has none.
export function outputDevices(list: unknown): Device[] {
  const named = (Array.isArray(list) ? list : []).filter(
    (d): d is Device => typeof d === "object" && d !== null && typeof (d as Device).name === "string",
  );
  return named.some((d) => d.name === "auto") ? named : [{ name: "auto", description: "" }, ...named];
}

export function selectedDevice(devices: readonly Device[], setting: string | undefined): string {
  return setting && devices.some((d) => d.name === setting) ? setting : "auto";
}
