// The number rules the player's actions and controls share.
import { SETTING_RANGES } from "../api/settings";
import { t } from "../i18n/i18n.svelte";

export const MINUS = "\u2212";

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

// Rounds the magnitude, so +1.25 and −1.25 both go away from zero; never gives −0. The
// product is read back at 12 digits so 1.15 × 10 counts as 11.5.
export function roundTo(value: number, decimals: number): number {
  const factor = 10 ** decimals;
  const magnitude = Math.round(Number((Math.abs(value) * factor).toPrecision(12))) / factor;
  return magnitude === 0 ? 0 : Math.sign(value) * magnitude;
}

// To the nearest multiple of a step, by the same rule.
export function roundStep(value: number, step: number): number {
  const steps = Math.round(Number((Math.abs(value) / step).toPrecision(12)));
  const magnitude = roundTo(steps * step, 6);
  return magnitude === 0 ? 0 : Math.sign(value) * magnitude;
}

// Whole milliseconds, for comparisons that must not depend on float noise.
export const wholeMs = (seconds: number) => Math.round(seconds * 1000);

export const SPEED_PRESETS = [0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 3] as const;

// How far the page's controls take the speed and the volume (100 is the file's own loudness);
// the backend's gateway and the engine accept at least these ranges.
export const SPEED_RANGE = { min: 0.1, max: 4 } as const;
export const VOLUME_RANGE = SETTING_RANGES.volume;

export const clampSpeed = (x: number) => clamp(x, SPEED_RANGE.min, SPEED_RANGE.max);
export const inSpeedRange = (x: number) => x >= SPEED_RANGE.min && x <= SPEED_RANGE.max;

export function speedStep(speed: number, delta: number): number {
  return roundTo(clampSpeed(roundStep(speed + delta, 0.05)), 2);
}

export const clampVolume = (v: number) => Math.round(clamp(v, VOLUME_RANGE.min, VOLUME_RANGE.max));
export const clampSubSize = (x: number) => clamp(x, 0.5, 1.5);

export function seekByDigit(digit: number, duration: number): number {
  const d = clamp(Math.trunc(digit), 0, 9);
  return duration > 0 ? (d / 10) * duration : 0;
}

// "+10초", "−1분 5초", "+2분".
export function seekDeltaText(delta: number): string {
  const sign = delta < 0 ? MINUS : "+";
  const whole = Math.round(Math.abs(delta));
  if (whole < 60) return sign + t("{s}초", { s: whole });
  const m = Math.floor(whole / 60);
  const s = whole % 60;
  return sign + (s === 0 ? t("{m}분", { m }) : t("{m}분 {s}초", { m, s }));
}

export function delayText(delay: number): string {
  const rounded = roundTo(delay, 1);
  if (Math.abs(rounded) < 0.05) return t("{s}초", { s: "0.0" });
  const sign = rounded < 0 ? MINUS : "+";
  return sign + t("{s}초", { s: Math.abs(rounded).toFixed(1) });
}

export function speedText(speed: number): string {
  const text = Number.isInteger(speed) ? speed.toFixed(1) : String(roundTo(speed, 2));
  return `${text}×`;
}
