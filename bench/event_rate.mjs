#!/usr/bin/env node
// Event delivery: a worker thread in bench_event_rate_app emits numbered events as fast as it
// can, several bursts, then at a steady 2,000 a second; the page counts them and checks the
// order. Prints the events a second that reached the page and any lost or out of order.
// Usage: node bench/event_rate.mjs --app <path to bench_event_rate_app> [--count N] [--bursts N]
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { privateDisplay } from "./lib/display.mjs";
import { executable } from "./lib/cli.mjs";
import { fixed, summary } from "./lib/stats.mjs";

const TIMEOUT_MS = 120000;

function options() {
  const { values } = parseArgs({
    options: {
      app: { type: "string" },
      count: { type: "string", default: "10000" },
      bursts: { type: "string", default: "5" },
    },
  });
  const usage = "event_rate.mjs --app <path to bench_event_rate_app> [--count N] [--bursts N]";
  return { app: executable(values.app, usage), count: values.count, bursts: values.bursts };
}

// The app's one RESULT line, parsed.
async function result({ app, count, bursts }, env) {
  const child = spawn(app, [count, bursts], { env, stdio: ["ignore", "pipe", "inherit"] });
  const exited = once(child, "exit");
  const timer = setTimeout(() => child.kill("SIGKILL"), TIMEOUT_MS);
  try {
    for await (const line of createInterface({ input: child.stdout })) {
      if (line.startsWith("RESULT ")) return JSON.parse(line.slice("RESULT ".length));
    }
    const [code, signal] = await exited;
    throw new Error(`${app} ended (${signal ?? code}) without a result`);
  } finally {
    clearTimeout(timer);
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
  }
}

const perSecond = (round) => (round.received * 1000) / Math.max(round.ms, 1);
const lost = (rounds) => rounds.reduce((sum, r) => sum + r.count - r.received, 0);
const disordered = (rounds) => rounds.filter((r) => !r.ordered).length;

async function main() {
  const opts = options();
  const display = await privateDisplay();
  try {
    const outcome = await result(opts, display.env);
    if (outcome.error) throw new Error(`the page failed: ${outcome.error}`);
    const { bursts, paced } = outcome;
    const rates = summary(bursts.map(perSecond));
    console.log(
      `event_rate_per_s median=${fixed(rates.median, 0)} min=${fixed(rates.min, 0)} ` +
        `bursts=${bursts.length}x${bursts[0].count} lost=${lost(bursts)} ` +
        `out_of_order_bursts=${disordered(bursts)} (goal: >= 2000, none lost, in order)`,
    );
    console.log(
      `event_paced_per_s rate=${fixed(perSecond(paced), 0)} target=${paced.rate} ` +
        `events=${paced.count} lost=${lost([paced])} in_order=${paced.ordered}`,
    );
  } finally {
    await display.stop();
  }
}

await main();
