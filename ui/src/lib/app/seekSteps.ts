// The seek steps shared by the key map, the menus, the settings screen and the player's buttons.
import { t } from "../i18n/i18n.svelte";
import { settings as settingsStore, type SettingsPatch, type Settings } from "../stores/settings.svelte";

export type Keymap = Settings["keymap"];

export interface SeekTiers {
  short: number;
  normal: number;
  long: number;
}

// Each layout's own tiers, in seconds.
export const SEEK_PRESETS: Readonly<Record<Keymap, Readonly<SeekTiers>>> = {
  quen: { short: 1, normal: 10, long: 60 },
  potplayer: { short: 1, normal: 5, long: 30 },
};

export const SEEK_STEP_CHOICES = [3, 5, 10, 15, 30] as const;

const STEP_MIN = 0.1;
const STEP_MAX = 600;

const tenths = (seconds: number): number => Math.round(seconds * 10) / 10;

// "10초", "1분", "1분 30초"; a step that is no whole number stays in seconds ("60.5초").
export function stepText(seconds: number): string {
  const s = tenths(seconds);
  if (s < 60 || !Number.isInteger(s)) return t("{s}초", { s });
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r === 0 ? t("{m}분", { m }) : t("{m}분 {s}초", { m, s: r });
}

// The caption inside the skip buttons: "10", "1.5", "1분".
export function stepShortText(seconds: number): string {
  const s = tenths(seconds);
  if (s >= 60 && Number.isInteger(s) && s % 60 === 0) return t("{m}분", { m: s / 60 });
  return String(s);
}

// A typed or stored step: a comma counts as the decimal point; nothing when it is no positive number.
export function normalizeStep(value: number | string): number | null {
  const n = typeof value === "number" ? value : value.trim() === "" ? NaN : Number(value.trim().replace(",", "."));
  if (!Number.isFinite(n) || n <= 0) return null;
  return tenths(Math.min(STEP_MAX, Math.max(STEP_MIN, n)));
}

export function currentTiers(s: Settings = settingsStore.value): SeekTiers {
  return { short: s.seekStepShort, normal: s.seekStep, long: s.seekStepLong };
}

function samePreset(tiers: SeekTiers, preset: SeekTiers): boolean {
  return tiers.short === preset.short && tiers.normal === preset.normal && tiers.long === preset.long;
}

// The patch that switches the layout: untouched tiers follow the new layout's preset.
export function keymapPatch(s: Settings, layout: Keymap): SettingsPatch {
  const patch: SettingsPatch = { keymap: layout };
  const old = SEEK_PRESETS[s.keymap];
  const next = SEEK_PRESETS[layout];
  if (layout !== s.keymap && old && next && samePreset(currentTiers(s), old)) {
    patch.seekStepShort = next.short;
    patch.seekStep = next.normal;
    patch.seekStepLong = next.long;
  }
  return patch;
}

export function setKeymap(layout: Keymap, store: Pick<typeof settingsStore, "value" | "update"> = settingsStore): void {
  void store.update(keymapPatch(store.value, layout));
}

// One wheel notch when the wheel seeks: its own step, or the normal tier when that is 0.
export const wheelSeekStep = (s: Settings = settingsStore.value): number => (s.wheelStep > 0 ? s.wheelStep : s.seekStep);
