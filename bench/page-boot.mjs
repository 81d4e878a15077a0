#!/usr/bin/env node
// The page's boot, from its navigation start to "quen:shown" (the window revealed) and on to
// "quen:ready", with the parts in between, read from the page's own performance entries in the
// real program under WebKitWebDriver. Medians over the runs, in milliseconds.
// Usage: node bench/page-boot.mjs --quen <path to quen> [--runs N]
import { Quen } from "../tests/e2e/lib/quen.mjs";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { quenRuns, withEnv } from "./lib/cli.mjs";
import { fixed, median } from "./lib/stats.mjs";

// Navigation timing fields, then the page's marks, each as time since navigation start.
const NAVIGATION = ["responseEnd", "domInteractive", "domContentLoadedEventEnd", "loadEventEnd"];
const MARKS = ["quen:home", "quen:shown", "quen:ready"];

const ENTRIES = `
  const nav = performance.getEntriesByType("navigation")[0] ?? {};
  const out = {};
  for (const name of arguments[0]) out[name] = nav[name] ?? null;
  for (const name of arguments[1]) out[name] = performance.getEntriesByName(name)[0]?.startTime ?? null;
  const font = performance.getEntriesByType("resource").find((e) => e.name.endsWith(".woff2"));
  out.fontEnd = font ? font.responseEnd : null;
  return out;`;


async function once(env) {
  return withEnv(env, async () => {
    let quen;
    try {
      quen = await Quen.start();
      await quen.loaded();
      return await waitFor(
        async () => {
          const entries = await quen.session.execute(ENTRIES, NAVIGATION, MARKS);
          return entries["quen:ready"] !== null && entries;
        },
        { timeout: 30000, what: "quen:ready" },
      );
    } finally {
      await quen?.close();
    }
  });
}

async function main() {
  const { binary, runs } = quenRuns("page-boot.mjs", 5);
  const display = await privateDisplay();
  try {
    const env = { ...display.env, QUEN_E2E_BIN: binary, QUEN_E2E_OUT: "/tmp" };
    await once(env); // warms the caches; not counted
    const samples = [];
    for (let i = 0; i < runs; i += 1) samples.push(await once(env));
    const parts = [...NAVIGATION, "fontEnd", ...MARKS]
      .map((name) => {
        const values = samples.map((s) => s[name]).filter((v) => v !== null);
        return `${name.replace("quen:", "")}=${values.length ? fixed(median(values), 1) : "none"}`;
      })
      .join(" ");
    console.log(`page_boot_ms ${parts} runs=${runs} (from navigation start)`);
  } finally {
    await display.stop();
  }
}

await main();
