// Ending the program while the page's file dialog is open: the frame menu's "끝내기", the window
// manager's close (WM_DELETE_WINDOW) and SIGTERM each end it promptly, and its exit still
// writes its documents. The dialog holds a modal grab, which GTK lets no delete event through.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makeDataDir, Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const WM_CLOSE = join(dirname(fileURLToPath(import.meta.url)), "..", "lib", "wm_close.py");
// Generous for a sanitized build on a loaded machine; without the fix the program never ends.
const EXIT_LIMIT_MS = 30000;

// pid (comm) state ppid pgrp …, or null when the process is gone.
function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    const [state, , pgrp] = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { state, pgrp: Number(pgrp) };
  } catch {
    return null;
  }
}

function executableOf(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}

// The program itself, in the driver's process group (its web processes are there too).
function programPid(q) {
  const binary = realpathSync(process.env.QUEN_E2E_BIN);
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const s = stat(name);
    if (s && s.pgrp === q.driver.child.pid && s.state !== "Z" && executableOf(name) === binary) return Number(name);
  }
  return false;
}

function alive(pid) {
  const s = stat(pid);
  return s !== null && s.state !== "Z";
}

function visibleWindow(name) {
  try {
    const ids = execFileSync("xdotool", ["search", "--onlyvisible", "--name", name]).toString().trim();
    return ids.split("\n")[0] || false;
  } catch {
    return false;
  }
}

// Starts the program with the page's open-file dialog showing, ends it with `end` and checks
// that it ended within the limit and wrote its documents on the way out.
async function endWithDialogOpen(end) {
  const dataDir = makeDataDir();
  writeFileSync(join(dataDir, "settings.json"), JSON.stringify({ startMode: "home", language: "ko" }));
  const history = join(dataDir, "history.json");
  const quen = await Quen.start({ args: ["--open-dialog"], dataDir });
  try {
    await quen.loaded();
    await waitFor(() => visibleWindow("^파일 열기$"), { what: "the open dialog", timeout: 60000 });
    const pid = await waitFor(() => programPid(quen), { what: "the program's process" });
    // history.json waits 3 s for its saver: ended at once, the exit flush writes it.
    const stored = await quen.invoke("history_upsert", {
      item: { url: "/media/a.mkv", title: "a", kind: "video", position: 42, duration: 100 },
    });
    assert.ok(stored.ok, JSON.stringify(stored));
    await end(quen, pid);
    await waitFor(() => !alive(pid), { what: "the program to end with the dialog open", timeout: EXIT_LIMIT_MS });
    assert.ok(existsSync(history), "the exit flush wrote history.json");
    assert.match(readFileSync(history, "utf8"), /\/media\/a\.mkv/);
    assert.doesNotMatch(quen.log(), /ERROR|panicked/);
  } finally {
    await quen.driver.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
}

test('the frame menu\'s "끝내기" ends the program while the open dialog shows', async () => {
  await endWithDialogOpen(async (quen) => {
    await quen.session.execute("setTimeout(() => window.__quen.closeWindow(), 100); return 1;");
  });
});

test("the window manager's close ends the program while the open dialog shows", async () => {
  await endWithDialogOpen(async () => {
    const main = await waitFor(() => visibleWindow("^Quen Player$"), { what: "the main window" });
    execFileSync("/usr/bin/python3", [WM_CLOSE, main]);
  });
});

test("SIGTERM ends the program while the open dialog shows", async () => {
  await endWithDialogOpen(async (_quen, pid) => {
    process.kill(pid, "SIGTERM");
  });
});
