// Ending the program while the page's file dialog is open: the frame menu's "끝내기", the window
// manager's close (WM_DELETE_WINDOW) and SIGTERM each end it promptly, and its exit still
// writes its documents. The dialog holds a modal grab, which GTK lets no delete event through.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makeDataDir, processStat, Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const WM_CLOSE = join(dirname(fileURLToPath(import.meta.url)), "..", "lib", "wm_close.py");
// Generous for a sanitized build on a loaded machine; without the fix the program never ends.
const EXIT_LIMIT_MS = 30000;

function alive(pid) {
  const s = processStat(pid);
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
    await waitFor(() => quen.dialogWindow(), { what: "the open dialog", timeout: 60000 });
    const pid = await waitFor(() => quen.programPid(), { what: "the program's process" });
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
