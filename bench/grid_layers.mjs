#!/usr/bin/env node
// Where the album grid's scroll goes, at 20,000 songs in the real window: the grid, then the same
// plain page of as many tiles (the floor) with the program's page set aside, laid over the
// displayed page, and filling the content card; with the web process's CPU time by thread
// (the page's GL compositor runs on the CPU here as llvmpipe threads) while each one scrolls.
// Printed, never judged.
// Usage: node bench/grid_layers.mjs --quen <path to quen> [--runs N]
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { quenRuns } from "./lib/cli.mjs";
import { onMusicScreen, pageRun } from "./lib/page.mjs";
import { programTree } from "./lib/processes.mjs";
import { fixed } from "./lib/stats.mjs";
import { inPrivateDisplay, withProgram } from "./lib/window.mjs";

const SCROLL_MS = 3000;
const SCROLL_STEP_PX = 40;
const SONGS = 20000;
// The plain page's places: none keeps the program's page out of display.
const PLACES = [
  ["floor", null],
  ["over_page", "body"],
  ["in_card", "main.card"],
];
// Clock ticks a second of /proc's CPU times.
const CLK_TCK = 100;

// CPU seconds of each thread of a process, summed by thread name without its number.
function threadTimes(pid) {
  const times = {};
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")).replace(/[-:]?\d+$/, "");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      times[name] = (times[name] ?? 0) + (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
    } catch {
      // The thread ended between the listing and the read.
    }
  }
  return times;
}

// The program's web process: the one its page runs in.
const webProcess = (data) => programTree(data).find((p) => p.name.startsWith("WebKitWebProces"))?.pid ?? null;

// CPU milliseconds a frame by thread name, over one scroll.
async function perFrame(pid, run) {
  const before = pid ? threadTimes(pid) : {};
  const result = await run();
  const after = pid ? threadTimes(pid) : {};
  const frames = (result.fps * SCROLL_MS) / 1000;
  const cpu = Object.entries(after)
    .map(([name, t]) => [name, ((t - (before[name] ?? 0)) * 1000) / frames])
    .filter(([, ms]) => ms >= 1)
    .sort((a, b) => b[1] - a[1]);
  return { ...result, cpu };
}

const gridScroll = (session) =>
  pageRun(session, "albums grid", `return b.scroll(document.querySelector(".music .scroll"), ${SCROLL_MS}, ${SCROLL_STEP_PX});`);

const plainScroll = (session, inside) =>
  pageRun(
    session,
    "plain tiles",
    `const [inside] = args;
     const floor = b.floor("tiles", q.music.lib.albums.length, inside);
     await b.idle(300);
     const r = await b.scroll(floor.box, ${SCROLL_MS}, ${SCROLL_STEP_PX});
     floor.done();
     await b.idle(300);
     return r;`,
    inside,
  );

const line = (run, name, r, floor) =>
  `run=${run} ${name} fps=${fixed(r.fps, 1)} longest_frame_ms=${fixed(r.worst, 1)}` +
  (floor ? ` ratio=${fixed(r.fps / floor.fps, 2)}` : "") +
  ` cpu_ms_per_frame ${r.cpu.map(([n, ms]) => `${n}=${fixed(ms, 1)}`).join(" ")}`;

async function once(run, music) {
  await withProgram("grid-layers", { language: "ko", musicFolders: [music] }, async (quen, { data }) => {
    const { session } = quen;
    await onMusicScreen(session);
    await pageRun(session, "library", `q.music.songs = b.songs(args[0], args[1]); q.musicUi.setTab("albums"); await b.idle(1500); return true;`, SONGS, music);
    const pid = webProcess(data);
    const grid = await perFrame(pid, () => gridScroll(session));
    const plain = {};
    for (const [name, inside] of PLACES) plain[name] = await perFrame(pid, () => plainScroll(session, inside));
    console.log(line(run, "albums_grid", grid, plain.floor));
    for (const [name] of PLACES) console.log(line(run, `plain_tiles_${name}`, plain[name], name === "floor" ? null : plain.floor));
  });
}

async function main() {
  const { binary, runs } = quenRuns("grid_layers.mjs", 2);
  await inPrivateDisplay(binary, "grid-layers", async (media) => {
    const music = join(media, "Music");
    mkdirSync(music);
    for (let run = 1; run <= runs; run += 1) await once(run, music);
  });
}

await main();
