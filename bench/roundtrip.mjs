#!/usr/bin/env node
// A trivial command's round trip: the page calls app_launch_args through the bridge and
// awaits the answer, one call at a time, timed inside the page with performance.now().
// The page's clock ticks in whole milliseconds, coarser than one call: calls are timed in
// batches, and each batch gives its mean call time as one sample.
// Usage: node bench/roundtrip.mjs --quen <path to quen> [--calls N]
import { parseArgs } from "node:util";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { Quen } from "../tests/e2e/lib/quen.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { executable } from "./lib/cli.mjs";
import { fixed, summary } from "./lib/stats.mjs";

const WARMUP_CALLS = 100;
const BATCH = 20;

// Runs in the page; its last argument finishes the script with the durations in ms.
const TIMED_CALLS = `
  const [command, warmup, batches, batch, done] = arguments;
  const q = window.__QUEN__;
  (async () => {
    for (let i = 0; i < warmup; i += 1) await q.invoke(command, {});
    const means = [];
    const first = performance.now();
    for (let b = 0; b < batches; b += 1) {
      const start = performance.now();
      for (let i = 0; i < batch; i += 1) await q.invoke(command, {});
      means.push((performance.now() - start) / batch);
    }
    return { means, total: performance.now() - first };
  })().then(done, (error) => done({ error: String(error) }));`;

function options() {
  const { values } = parseArgs({
    options: { quen: { type: "string" }, calls: { type: "string", default: "1000" } },
  });
  const binary = executable(values.quen, "roundtrip.mjs --quen <path to quen> [--calls N]");
  return { binary, calls: Math.max(1, Number(values.calls)) };
}

async function main() {
  const { binary, calls } = options();
  const display = await privateDisplay();
  // The e2e library starts the program from the environment it is given there.
  Object.assign(process.env, display.env, { QUEN_E2E_BIN: binary });
  let quen;
  try {
    quen = await Quen.start();
    await quen.loaded();
    const bridge = "return typeof window.__QUEN__?.invoke === 'function'";
    await waitFor(() => quen.session.execute(bridge), { what: "the bridge" });
    const batches = Math.ceil(calls / BATCH);
    const result = await quen.session.executeAsync(
      TIMED_CALLS,
      "app_launch_args",
      WARMUP_CALLS,
      batches,
      BATCH,
    );
    if (result.error) throw new Error(`app_launch_args failed in the page: ${result.error}`);
    const s = summary(result.means);
    const count = batches * BATCH;
    console.log(
      `roundtrip_ms median=${fixed(s.median)} p95=${fixed(s.p95)} ` +
        `mean=${fixed(result.total / count)} ` +
        `calls=${count} batch=${BATCH} (goal: median < 1)`,
    );
  } finally {
    await quen?.close();
    await display.stop();
  }
}

await main();
