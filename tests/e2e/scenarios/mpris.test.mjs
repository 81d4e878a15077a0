// The desktop's media controls as a real MPRIS client sees them: playerctl and gdbus against the
// running program on the run's private session bus.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const run = promisify(execFile);
const media = mkdtempSync(join(tmpdir(), "quen-e2e-mpris-"));
const clip = join(media, "tone.mkv");
const DURATION_S = 30;
let quen = null;
let monitor = null;
let signals = "";

// The program's bus name: playerctl picks it by its first part.
const PLAYER = "quen";
const DEST = "org.mpris.MediaPlayer2.quen";

async function playerctl(...args) {
  const { stdout } = await run("playerctl", ["--player", PLAYER, ...args], { env: quen.env, timeout: 20000 });
  return stdout.trim();
}

async function gdbus(...args) {
  const { stdout } = await run(
    "gdbus",
    ["call", "--session", "--dest", DEST, "--object-path", "/org/mpris/MediaPlayer2", ...args],
    { env: quen.env, timeout: 20000 },
  );
  return stdout.trim();
}

const getProperty = (name) =>
  gdbus("--method", "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2.Player", name);
const setProperty = (name, value) =>
  gdbus("--method", "org.freedesktop.DBus.Properties.Set", "org.mpris.MediaPlayer2.Player", name, value);
// gdbus prints a double inside a variant as "(<1.5>,)".
const number = (text) => Number(/<(?:double |int64 )?(-?[\d.e+-]+)>/.exec(text)?.[1]);

// The Seeked signals so far, in seconds.
const seeked = () => [...signals.matchAll(/\.Seeked \(int64 (-?\d+),\)/g)].map((m) => Number(m[1]) / 1e6);

const engine = async (name) => (await quen.invoke("mpv_get", { name })).ok;
const position = async () => Number(await playerctl("position"));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

before(async () => {
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc=size=320x240:rate=25:duration=${DURATION_S}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${DURATION_S}`,
    // A keyframe every 10 s: a seek that went to keyframes would land seconds away.
    "-c:v", "mpeg4", "-g", "250", "-c:a", "flac", "-shortest", clip,
  ]);
  quen = await Quen.start({ args: [clip] });
  await quen.loaded();
  await waitFor(() => quen.session.execute("return performance.getEntriesByName('quen:file-loaded').length > 0"), {
    what: '"file-loaded" on the page',
    timeout: 60000,
  });
});
after(() => {
  monitor?.kill();
  rmSync(media, { recursive: true, force: true });
  return quen?.close();
});

test("status and metadata follow what plays", async () => {
  await waitFor(async () => (await playerctl("status").catch(() => "")) === "Playing", {
    what: "playerctl to see the program playing",
    timeout: 30000,
  });
  await waitFor(async () => (await playerctl("metadata", "title").catch(() => "")) !== "", { what: "a title" });
  assert.match(await playerctl("metadata", "title"), /tone/);
  const length = Number(await playerctl("metadata", "mpris:length"));
  assert.ok(Math.abs(length - DURATION_S * 1e6) < 0.5e6, `mpris:length ${length}`);
});

test("a paused position is right and holds", async () => {
  monitor = spawn("gdbus", ["monitor", "--session", "--dest", DEST, "--object-path", "/org/mpris/MediaPlayer2"], {
    env: quen.env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  monitor.stdout.setEncoding("utf8");
  monitor.stdout.on("data", (text) => (signals += text));
  await waitFor(async () => (await engine("time-pos")) >= 1, { what: "a second of playback" });
  await playerctl("pause");
  await waitFor(async () => (await playerctl("status")) === "Paused", { what: "the pause" });
  // The monitor listens: it saw the pause's change.
  await waitFor(() => signals.includes("'Paused'"), { what: "the monitor to see the pause" });
  await waitFor(async () => (await engine("pause")) === true, { what: "the engine's pause" });
  const truth = await engine("time-pos");
  const first = await position();
  assert.ok(Math.abs(first - truth) < 0.1, `playerctl ${first} s, engine ${truth} s`);
  await pause(1500);
  const later = await position();
  assert.ok(Math.abs(later - truth) < 0.1, `after a while: playerctl ${later} s, engine ${truth} s`);
});

test("a seek lands where asked, and Seeked says where it landed", async () => {
  // The monitor may have caught the Seeked of playback's own start, which a loaded machine
  // delivers after the status already says Playing: each seek's signal is the one after it.
  const start = seeked().length;
  await playerctl("position", "6");
  await waitFor(() => seeked().length === start + 1, { what: "Seeked after the absolute seek" });
  assert.ok(Math.abs(seeked()[start] - 6) < 0.05, `Seeked ${seeked()[start]} s`);
  assert.ok(Math.abs((await position()) - 6) < 0.05);

  // A relative seek is exact too: 9 s, between the keyframes at 0 s and 10 s.
  await playerctl("position", "3+");
  await waitFor(() => seeked().length === start + 2, { what: "Seeked after the relative seek" });
  const [landed, truth, read] = [seeked()[start + 1], await engine("time-pos"), await position()];
  assert.ok(Math.abs(landed - 9) < 0.1, `Seeked ${landed} s, not 9 s`);
  assert.ok(Math.abs(truth - 9) < 0.1, `the engine at ${truth} s, not 9 s`);
  assert.ok(Math.abs(read - truth) < 0.05, `playerctl ${read} s, engine ${truth} s`);
});

test("while playing the position moves with the engine", async () => {
  await playerctl("play");
  await waitFor(async () => (await playerctl("status")) === "Playing", { what: "playback again" });
  const a = await position();
  await waitFor(async () => (await position()) > a + 0.5, { what: `the position past ${a + 0.5} s` });
  // Each reading is a round trip that a loaded machine makes slow: playerctl's answer must lie
  // between the engine's readings taken just before and just after it.
  const before = await engine("time-pos");
  const b = await position();
  const after = await engine("time-pos");
  assert.ok(b >= before - 0.25 && b <= after + 0.25, `playerctl ${b} s, engine ${before} s then ${after} s`);
});

test("the rate follows the engine's speed, and a write sets it", async () => {
  assert.equal(number(await getProperty("MinimumRate")), 0.1);
  assert.equal(number(await getProperty("MaximumRate")), 4);
  assert.deepEqual(await quen.invoke("mpv_set", { name: "speed", value: 1.5 }), { ok: null });
  await waitFor(async () => number(await getProperty("Rate")) === 1.5, { what: "Rate 1.5" });
  await setProperty("Rate", "<1.25>");
  await waitFor(async () => (await engine("speed")) === 1.25, { what: "the engine at speed 1.25" });
  await setProperty("Rate", "<9.0>");
  await waitFor(async () => (await engine("speed")) === 4, { what: "the speed held at 4" });
  await quen.invoke("mpv_set", { name: "speed", value: 1 });
});

test("the volume follows the engine's, and a write sets it and the saved setting", async () => {
  assert.deepEqual(await quen.invoke("mpv_set", { name: "volume", value: 80 }), { ok: null });
  await waitFor(async () => Number(await playerctl("volume")) === 0.8, { what: "playerctl to read 0.8" });
  await playerctl("volume", "0.4");
  await waitFor(async () => (await engine("volume")) === 40, { what: "the engine at volume 40" });
  // The property follows the engine's change event, which can reach it a moment after the engine.
  await waitFor(async () => Number(await playerctl("volume")) === 0.4, { what: "playerctl to read 0.4" });
  await waitFor(async () => (await quen.invoke("settings_get")).ok?.volume === 40, {
    what: "the saved volume 40",
    timeout: 20000,
  });
});
