// Moving the window by its title bar with a real pointer under a real window manager: every
// drag in a row moves it, not every second one.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeDataDir, Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const XDOTOOL_TIMEOUT_MS = 10000;
const DRAGS = 4;
const STEP_PX = 60;

let quen;
after(async () => {
  await quen?.close().catch(() => {});
});

const xdotool = (...args) => execFileSync("xdotool", args, { timeout: XDOTOOL_TIMEOUT_MS }).toString().trim();
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function windowAt() {
  const at = await quen.session.execute("return window.__QUEN__.window.outer_position()");
  return { x: at.x, y: at.y };
}

// Press on the bar's name (a part that is no button), move in small steps, let go.
async function drag(from, dx) {
  xdotool("mousemove", String(from.x), String(from.y));
  await pause(150);
  xdotool("mousedown", "1");
  // The page asks for the move on its press; the window manager takes over from there.
  await pause(400);
  const steps = 12;
  for (let i = 1; i <= steps; i += 1) {
    xdotool("mousemove", String(from.x + Math.round((dx * i) / steps)), String(from.y));
    await pause(30);
  }
  await pause(200);
  xdotool("mouseup", "1");
  await pause(300);
}

test("every title-bar drag of several in a row moves the window", async () => {
  const dataDir = makeDataDir();
  writeFileSync(join(dataDir, "settings.json"), JSON.stringify({ startMode: "home" }));
  quen = await Quen.start({ dataDir });
  await quen.loaded();
  await waitFor(() => quen.session.execute("return !!document.querySelector('.titlebar .name')"), {
    what: "the title bar",
    timeout: 30000,
  });
  const moved = [];
  for (let n = 0; n < DRAGS; n += 1) {
    const before = await windowAt();
    const name = await quen.session.execute(
      "const r = document.querySelector('.titlebar .name').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }",
    );
    const from = { x: Math.round(before.x + name.x), y: Math.round(before.y + name.y) };
    const dx = n % 2 === 0 ? STEP_PX : -STEP_PX;
    await drag(from, dx);
    const done = await waitFor(
      async () => {
        const now = await windowAt();
        return Math.abs(now.x - before.x - dx) <= 8 ? now : null;
      },
      { what: `drag ${n + 1} to move the window`, timeout: 3000 },
    ).catch(() => null);
    moved.push(done !== null);
  }
  assert.deepEqual(moved, Array(DRAGS).fill(true), `drags that moved the window: ${moved}`);
});
