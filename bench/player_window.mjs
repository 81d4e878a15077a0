#!/usr/bin/env node
// Frame pacing of the video surface in the real window (private Xvfb, software GL), printed,
// never asserted: a generated 1080p30 clip plays on the player screen, and for each phase the
// intervals between the frames the surface draws (mean and 95th percentile), mpv's
// frame-drop-count and vo-delayed-frame-count added during it, and the CPU time of the program
// with its web-view processes.
// Phases: the page shown with its controls, shown with the controls hidden, and hidden through
// CSSOM (document.documentElement.style.visibility). Goal: the shown mean within 1.5× of hidden.
// Then, from a real press on the seek bar and from a real Right-arrow keydown (the event's own
// time stamp) to the page's "seek" request leaving for the shell: median and p95, goal < 16 ms.
// Usage: node bench/player_window.mjs --quen <path to quen> [--seconds N] [--presses N]
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { Quen } from "../tests/e2e/lib/quen.mjs";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { executable } from "./lib/cli.mjs";
import { fixed, percentile } from "./lib/stats.mjs";

const CLOCK_TICKS = 100; // sysconf(_SC_CLK_TCK) on Linux

function options() {
  const { values } = parseArgs({
    options: { quen: { type: "string" }, seconds: { type: "string", default: "10" }, presses: { type: "string", default: "15" } },
  });
  return {
    binary: executable(values.quen, "player_window.mjs --quen <path to quen> [--seconds N] [--presses N]"),
    seconds: Math.max(2, Number(values.seconds)),
    presses: Math.max(3, Number(values.presses)),
  };
}

function fixtures(seconds) {
  const dir = mkdtempSync(join(tmpdir(), "quen-bench-frames-"));
  const clip = join(dir, "clip-1080p30.mkv");
  // Long enough for every phase and the start; the picture moves in every frame.
  const duration = seconds * 3 + 20;
  execFileSync("ffmpeg", [
    "-v", "error", "-y", "-f", "lavfi", "-i", `testsrc2=size=1920x1080:rate=30:duration=${duration}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${duration}`,
    "-g", "30", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", clip,
  ]);
  const data = join(dir, "data");
  mkdirSync(data);
  writeFileSync(join(data, "settings.json"), JSON.stringify({ startMode: "home" }));
  return { dir, clip, data, frames: join(dir, "frames.txt") };
}

// The program the driver started: our binary with this run's frame file in its environment.
function findPid(binary, framesPath) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== binary) continue;
      if (readFileSync(`/proc/${name}/environ`, "utf8").split("\0").includes(`QUEN_FRAME_TIMES=${framesPath}`)) return name;
    } catch {
      // gone, or not ours to read
    }
  }
  return null;
}

function statOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return { ppid: fields[1], cpu: (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS }; // utime, stime
}

// CPU seconds of the program and every process under it (the web view renders the page in its
// own process).
function cpuSeconds(pid) {
  const stats = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      stats.set(name, statOf(name));
    } catch {
      // gone
    }
  }
  const within = (p) => {
    for (let at = p, hops = 0; at && at !== "0" && hops < 64; at = stats.get(at)?.ppid, hops++) if (at === pid) return true;
    return false;
  };
  let total = 0;
  for (const [p, s] of stats) if (within(p)) total += s.cpu;
  return total;
}

const frameTimes = (path) =>
  readFileSync(path, "utf8").split("\n").filter((l) => l !== "").map((l) => Number(l) / 1000);

async function phase(quen, f, pid, name, setup, seconds) {
  await quen.session.execute(setup);
  await new Promise((done) => setTimeout(done, 2500)); // past the input window and the controls hiding
  const get = async (prop) => (await quen.invoke("mpv_get", { name: prop })).ok ?? 0;
  const before = { drops: await get("frame-drop-count"), delayed: await get("vo-delayed-frame-count"), cpu: cpuSeconds(pid) };
  const from = frameTimes(f.frames).length;
  const start = Date.now();
  await new Promise((done) => setTimeout(done, seconds * 1000));
  const wall = (Date.now() - start) / 1000;
  const times = frameTimes(f.frames).slice(from);
  const cpu = cpuSeconds(pid) - before.cpu;
  const intervals = times.slice(1).map((t, i) => t - times[i]);
  const mean = intervals.reduce((a, b) => a + b, 0) / Math.max(1, intervals.length);
  const result = {
    name,
    frames: times.length,
    mean,
    p95: percentile(intervals, 95),
    drops: (await get("frame-drop-count")) - before.drops,
    delayed: (await get("vo-delayed-frame-count")) - before.delayed,
    cpu: (cpu / wall) * 100,
  };
  console.log(
    `${name}: frames=${result.frames} interval_mean_ms=${fixed(result.mean, 2)} interval_p95_ms=${fixed(result.p95, 2)} ` +
      `frame_drops=${result.drops} vo_delayed=${result.delayed} cpu_percent_of_one_core_with_children=${fixed(result.cpu, 1)}`,
  );
  return result;
}

const SHOWN_WITH_CONTROLS = `
  document.documentElement.style.visibility = "";
  return window.__quen.playerUi().then((ui) => { ui.hovering = true; ui.poke(); return 1; });`;
const SHOWN_CONTROLS_HIDDEN = `
  document.documentElement.style.visibility = "";
  return window.__quen.playerUi().then((ui) => { ui.hovering = false; return 1; });`;
const HIDDEN = `
  document.documentElement.style.visibility = "hidden";
  return window.__quen.playerUi().then((ui) => { ui.hovering = false; return 1; });`;

// Notes each press's time stamp and, when the page's "seek" request is posted to the shell,
// how long after the press that was. The bridge itself is frozen; its message handler is not.
const SEEK_PROBE = `
  const probe = (window.__seekProbe = { input: 0, lat: [] });
  const handler = window.webkit.messageHandlers.ipc;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (text) => {
    try {
      const m = JSON.parse(text);
      if (probe.input && m.n === "mpv_command_async" && m.a.args && m.a.args[0] === "seek") {
        probe.lat.push(performance.now() - probe.input);
        probe.input = 0;
      }
    } catch {}
    return post(text);
  };
  addEventListener("keydown", (e) => (probe.input = e.timeStamp), true);
  addEventListener("pointerdown", (e) => (probe.input = e.timeStamp), true);
  return 1;`;

const pause = (ms) => new Promise((done) => setTimeout(done, ms));

async function seekLatencies(quen, presses) {
  await quen.session.execute(SEEK_PROBE);
  await quen.session.execute(SHOWN_WITH_CONTROLS);
  const bar = await quen.session.execute(`
    const r = document.querySelector('[role="slider"][aria-label="재생 위치"], .player .seek .bar').getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };`);
  const taken = async () => quen.session.execute("const l = window.__seekProbe.lat.splice(0); return l;");
  for (let i = 0; i < presses; i++) {
    await quen.session.clickAt(bar.x + bar.width * (0.2 + (0.5 * i) / presses), bar.y + bar.height / 2);
    await pause(200);
  }
  const press = await taken();
  await quen.session.execute("document.activeElement && document.activeElement.blur(); return 1;");
  for (let i = 0; i < presses; i++) {
    await quen.session.pressKey(i % 2 ? "\uE012" : "\uE014"); // ArrowLeft, ArrowRight
    await pause(200);
  }
  const key = await taken();
  const line = (name, samples) =>
    console.log(
      `${name}: n=${samples.length}/${presses} median_ms=${fixed(percentile(samples, 50), 2)} p95_ms=${fixed(percentile(samples, 95), 2)} (goal < 16)`,
    );
  line("seek_bar_press_to_seek_request", press);
  line("keydown_to_seek_request", key);
}

async function main() {
  const { binary, seconds, presses } = options();
  const f = fixtures(seconds);
  const display = await privateDisplay();
  const saved = { ...process.env };
  let quen;
  try {
    Object.assign(process.env, display.env, { QUEN_E2E_BIN: binary, QUEN_E2E_OUT: f.dir });
    quen = await Quen.start({ args: [f.clip], env: { QUEN_DATA_DIR: f.data, QUEN_FRAME_TIMES: f.frames } });
    await quen.loaded();
    await waitFor(
      async () =>
        (await quen.session.execute("const p = window.__quen.player; return !p.loading && !p.idle && p.duration > 0 && !p.paused")) === true,
      { what: "the clip to play", timeout: 60000 },
    );
    const pid = findPid(binary, f.frames);
    if (!pid) throw new Error("the program's process was not found");
    const gl = (await quen.invoke("mpv_get", { name: "current-vo" })).ok;
    console.log(`clip=1920x1080@30 seconds_per_phase=${seconds} vo=${gl} load=${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
    const shown = await phase(quen, f, pid, "shown_with_controls", SHOWN_WITH_CONTROLS, seconds);
    const bare = await phase(quen, f, pid, "shown_controls_hidden", SHOWN_CONTROLS_HIDDEN, seconds);
    const hidden = await phase(quen, f, pid, "page_hidden", HIDDEN, seconds);
    console.log(
      `shown_vs_hidden_mean_ratio=${fixed(shown.mean / hidden.mean, 2)} controls_hidden_vs_hidden=${fixed(bare.mean / hidden.mean, 2)} (goal within 1.5)`,
    );
    await seekLatencies(quen, presses);
  } finally {
    await quen?.session.execute("document.documentElement.style.visibility = ''; window.__quen.player.stop(); return 1;").catch(() => {});
    await quen?.close();
    process.env = saved;
    await display.stop();
    rmSync(f.dir, { recursive: true, force: true });
  }
}

await main();
