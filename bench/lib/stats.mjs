// Summaries of timed samples, for the benchmarks' printed figures.
import { availableParallelism, loadavg } from "node:os";

function sorted(samples) {
  return [...samples].sort((a, b) => a - b);
}

// Nearest-rank percentile, p in [0, 100].
export function percentile(samples, p) {
  const values = sorted(samples);
  if (values.length === 0) return NaN;
  const rank = Math.ceil((p / 100) * values.length);
  return values[Math.min(values.length, Math.max(1, rank)) - 1];
}

export function median(samples) {
  const values = sorted(samples);
  const mid = values.length >> 1;
  return values.length % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

export function summary(samples) {
  const values = sorted(samples);
  return {
    n: values.length,
    min: values[0],
    median: median(values),
    p95: percentile(values, 95),
    max: values.at(-1),
  };
}

export function fixed(value, digits = 3) {
  return Number.isFinite(value) ? value.toFixed(digits) : String(value);
}

// The machine's load, printed beside every figure: the benchmarks share a loaded machine.
export function loadLine() {
  const [one, five, fifteen] = loadavg();
  return `load_average 1m=${one.toFixed(1)} 5m=${five.toFixed(1)} 15m=${fifteen.toFixed(1)} cores=${availableParallelism()}`;
}

// A list of times as its median and its largest.
export const medianMax = (values) => `median=${fixed(median(values), 1)} max=${fixed(Math.max(...values), 1)}`;
