// The logic of the screen's shared controls, apart from their drawing.
import { normalizeStep } from "../lib/app/seekSteps";

export interface ChoiceOption<T> {
  label: string;
  value: T;
  hint?: string;
  disabled?: boolean;
}

export const ARROW_STEPS: Readonly<Record<string, 1 | -1>> = {
  ArrowRight: 1,
  ArrowDown: 1,
  ArrowLeft: -1,
  ArrowUp: -1,
};

// The next enabled option after the checked one in the arrow's direction, wrapping around;
// none when every other option is disabled.
export function stepOption<T>(options: readonly ChoiceOption<T>[], value: T, step: 1 | -1): number | null {
  const n = options.length;
  const at = options.findIndex((o) => o.value === value);
  const from = at < 0 ? (step === 1 ? -1 : 0) : at;
  for (let k = 1; k <= n; k++) {
    const i = (((from + step * k) % n) + n) % n;
    if (i === at) break;
    if (!options[i]!.disabled) return i;
  }
  return null;
}

// The option in the tab order: the checked one, else the first.
export function tabIndexOf<T>(options: readonly ChoiceOption<T>[], value: T): number {
  return Math.max(0, options.findIndex((o) => o.value === value));
}

// What leaving the seconds picker's field does with the typed text.
export type StepCommit = { kind: "none" } | { kind: "refused" } | { kind: "set"; value: number };

export function commitStep(text: string, value: number): StepCommit {
  if (text.trim() === "") return { kind: "none" };
  const step = normalizeStep(text);
  if (step === null) return { kind: "refused" };
  return step === value ? { kind: "none" } : { kind: "set", value: step };
}

// The custom field holds the value when no chip stands for it.
export function holdsCustom(value: number, presets: readonly number[], zeroChip: boolean): boolean {
  return !(zeroChip && value === 0) && !presets.includes(value);
}
