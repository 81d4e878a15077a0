#!/usr/bin/env node
// An equalizer drag in the real program: for 2 s a band moves 60 times a second while a clip
// plays; counted are the filter graph's rebuilds (goal at most 15), and timed is how long
// after the last edit the engine holds the final gains (goal within 200 ms): the "af" chain's
// graph when the gains went in by a rebuild, the answered af-command when they went in by
// commands. Printed, never asserted.
// Usage: node bench/eq_drag.mjs --quen <path to quen> [--runs N]
import { rmSync } from "node:fs";
import { join } from "node:path";
import { Quen } from "../tests/e2e/lib/quen.mjs";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { quenRuns, withEnv } from "./lib/cli.mjs";
import { fixed, loadLine, median } from "./lib/stats.mjs";
import { benchFolder, dataFolder, makeClip } from "./lib/fixtures.mjs";


function fixtures() {
  const dir = benchFolder("eq");
  const clip = makeClip(join(dir, "clip.mkv"), { size: "320x240", seconds: 30 });
  return { dir, clip, data: dataFolder(dir, { eqEnabled: true }) };
}

// Runs in the page: the drag, then the wait for the engine to hold its end.
const DRAG = `
  const done = arguments[arguments.length - 1];
  (async () => {
    const m = await window.__quen.equalizer();
    const { equalizer, eqFilter, eqGraph } = m;
    const rebuildsBefore = eqFilter.rebuilds;
    const start = performance.now();
    let edits = 0;
    await new Promise((resolve) => {
      const timer = setInterval(() => {
        equalizer.setBand(3, ((edits * 7) % 25) - 12);
        edits += 1;
        if (performance.now() - start >= 2000) {
          clearInterval(timer);
          resolve();
        }
      }, 1000 / 60);
    });
    const last = performance.now();
    const gains = [...equalizer.gains];
    const graph = eqGraph(gains);
    const same = (a, b) => a && a.length === b.length && a.every((g, i) => g === b[i]);
    let held = null;
    let inAf = false;
    while (performance.now() - last < 5000) {
      if (held === null && same(eqFilter.inEngine, gains)) held = performance.now() - last;
      if (held !== null) {
        const af = await window.__QUEN__.invoke("mpv_get", { name: "af" });
        inAf = JSON.stringify(af).includes(graph);
        if (inAf || eqFilter.rebuilds === rebuildsBefore) break;
      }
      await new Promise((r) => setTimeout(r, 5));
    }
    done({ edits, held, inAf, rebuilds: eqFilter.rebuilds - rebuildsBefore, byCommands: eqFilter.rebuilds === rebuildsBefore });
  })().catch((e) => done({ error: String(e) }));`;

async function once(env, f) {
  return withEnv(env, async () => {
    let quen;
    try {
      quen = await Quen.start({ args: [f.clip], env: { QUEN_DATA_DIR: f.data } });
      await quen.loaded();
      await waitFor(() => quen.session.execute("return performance.getEntriesByName('quen:file-loaded').length > 0"), {
        timeout: 60000,
        what: "quen:file-loaded",
      });
      const result = await quen.session.executeAsync(DRAG);
      if (result.error) throw new Error(result.error);
      return result;
    } finally {
      await quen?.close();
    }
  });
}

async function main() {
  const { binary, runs } = quenRuns("eq_drag.mjs", 3);
  const f = fixtures();
  const display = await privateDisplay();
  try {
    const env = { ...display.env, QUEN_E2E_BIN: binary, QUEN_E2E_OUT: "/tmp" };
    const samples = [];
    for (let i = 0; i < runs; i += 1) samples.push(await once(env, f));
    for (const s of samples)
      console.log(
        `edits=${s.edits} rebuilds=${s.rebuilds} (goal at most 15) by_commands=${s.byCommands} ` +
          `final_gains_held_after_ms=${fixed(s.held ?? NaN, 1)} (goal within 200) in_af_graph=${s.inAf}`,
      );
    console.log(
      `median: rebuilds=${median(samples.map((s) => s.rebuilds))} held_ms=${fixed(median(samples.map((s) => s.held ?? NaN)), 1)} runs=${runs} ${loadLine()}`,
    );
  } finally {
    await display.stop();
    rmSync(f.dir, { recursive: true, force: true });
  }
}

await main();
