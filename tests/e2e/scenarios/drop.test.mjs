// A folder dropped on the real window through a real XDND drag: a small GTK drag source
// (lib/drag_source.py) offers the folder, xdotool moves the pointer from it onto the window, and
// the folder continues at its half-watched episode.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makeDataDir, Quen } from "../lib/quen.mjs";
import { makeClip } from "../lib/media.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const SOURCE = join(dirname(fileURLToPath(import.meta.url)), "../lib/drag_source.py");
const XDOTOOL_TIMEOUT_MS = 10000;
const DRAG_ATTEMPTS = 3;

const media = mkdtempSync(join(tmpdir(), "quen-e2e-drop-media-"));
const series = join(media, "series");
const episode = (n) => join(series, `episode ${n}.mkv`);
const EPISODES = 5;
const RESUME_AT = 8;

let quen = null;
let source = null;

const generate = (path, seconds) => makeClip(path, { seconds });

before(() => {
  mkdirSync(series);
  for (let n = 1; n <= EPISODES; n += 1) generate(episode(n), n === 4 ? 30 : 2);
});

after(async () => {
  source?.kill("SIGKILL");
  await quen?.close().catch(() => {});
  rmSync(media, { recursive: true, force: true });
});

const xdotool = (...args) => execFileSync("xdotool", args, { timeout: XDOTOOL_TIMEOUT_MS }).toString().trim();
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The drag source's window, with the lines it prints.
async function startSource(paths) {
  const child = spawn("/usr/bin/python3", [SOURCE, ...paths], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => lines.push(...chunk.split("\n").filter(Boolean)));
  const ready = await waitFor(() => lines.find((line) => line.startsWith("ready ")), {
    what: "the drag source's window",
    timeout: 30000,
  });
  const [x, y] = ready.split(" ").slice(1).map(Number);
  return { child, lines, x, y, kill: (signal) => child.kill(signal) };
}

// A point inside the program's window, away from the drag source in the corner.
function windowPoint() {
  const id = xdotool("search", "--onlyvisible", "--name", "^Quen Player$").split("\n")[0];
  const geometry = Object.fromEntries(
    xdotool("getwindowgeometry", "--shell", id)
      .split("\n")
      .map((line) => line.split("=")),
  );
  const [x, y, w, h] = ["X", "Y", "WIDTH", "HEIGHT"].map((k) => Number(geometry[k]));
  return { x: x + Math.round(w * 0.6), y: y + Math.round(h * 0.6) };
}

// Press on the source, move past GTK's drag threshold, glide onto the window and let go. The
// pointer moves in small steps so that both sides see motion, as with a hand.
async function drag(from, to) {
  xdotool("mousemove", "--sync", String(from.x), String(from.y));
  await pause(200);
  xdotool("mousedown", "1");
  await pause(200);
  const steps = 30;
  for (let i = 1; i <= steps; i += 1) {
    const x = Math.round(from.x + ((to.x - from.x) * i) / steps);
    const y = Math.round(from.y + ((to.y - from.y) * i) / steps);
    xdotool("mousemove", String(x), String(y));
    await pause(40);
  }
  // Hover a moment so the window answers the drag's position before the drop.
  for (let i = 0; i < 5; i += 1) {
    xdotool("mousemove", String(to.x + (i % 2)), String(to.y));
    await pause(100);
  }
  xdotool("mouseup", "1");
}

test("a folder dropped through a real drag continues at its half-watched episode", async (t) => {
  const dataDir = makeDataDir();
  // The toast is checked in Korean, whatever the machine's locale.
  writeFileSync(join(dataDir, "settings.json"), JSON.stringify({ startMode: "home", language: "ko" }));
  quen = await Quen.start({ dataDir });
  await quen.loaded();
  const upsert = async (n, position, duration) => {
    const answer = await quen.invoke("history_upsert", {
      item: { url: episode(n), title: `episode ${n}`, kind: "video", position, duration },
    });
    assert.equal(answer.error, undefined, answer.error);
    await pause(20); // distinct update times: the newest entry is the one to continue
  };
  for (const n of [1, 2, 3]) await upsert(n, 2, 2);
  await upsert(4, RESUME_AT, 30);
  await quen.session.execute(`
    window.__dropToast = false;
    new MutationObserver(() => {
      if (document.body.textContent.includes("episode 4 · 보던 곳부터 이어서 봐요")) window.__dropToast = true;
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    return 1;`);

  source = await startSource([series]);
  const target = windowPoint();
  const opened = () => quen.session.execute("return window.__quen.player.url");
  // A drag that the window manager or a loaded machine swallows is tried again, boundedly.
  for (let attempt = 1; attempt <= DRAG_ATTEMPTS && !(await opened()); attempt += 1) {
    t.diagnostic(`drag ${attempt}`);
    await drag(source, target);
    await waitFor(async () => source.lines.some((l) => l === "end" || l.startsWith("failed")) || (await opened()), {
      what: "the drag to end",
      timeout: 15000,
    }).catch(() => {});
    if (!(await opened())) {
      source.lines.length = 0;
      await pause(1000);
    }
  }
  assert.ok(source.lines.includes("data") || (await opened()), `the window never asked for the data: ${source.lines}`);
  source.kill("SIGKILL");
  source = null;

  await waitFor(
    () =>
      quen.session.execute(
        "const p = window.__quen.player; return p.url === arguments[0] && !p.loading && p.resumedFrom !== null;",
        episode(4),
      ),
    { what: "episode 4 to load and resume", timeout: 60000 },
  );
  const state = await quen.session.execute(
    "const p = window.__quen.player; return { url: p.url, resumedFrom: p.resumedFrom, error: p.error, open: window.__quen.nav.playerOpen, toast: window.__dropToast };",
  );
  assert.deepEqual(state, { url: episode(4), resumedFrom: RESUME_AT, error: null, open: true, toast: true });
  assert.equal((await quen.invoke("mpv_get", { name: "path" })).ok, episode(4));
  await waitFor(async () => ((await quen.invoke("mpv_get", { name: "time-pos" })).ok ?? 0) >= RESUME_AT - 1, {
    what: "the engine at the resumed position",
    timeout: 30000,
  });
  await quen.screenshot("e2e-drop-folder");
});
