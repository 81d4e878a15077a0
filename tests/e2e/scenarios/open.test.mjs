// Opening in the real window: a generated clip given on the command line plays and opens the
// player view, and a missing file named beside it is told in a notice; after a restart with --open-dialog the history and the marks are kept, and a path
// put into the file dialog's location field plays.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { makeClip } from "../lib/media.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const media = mkdtempSync(join(tmpdir(), "quen-e2e-open-media-"));
const dataDir = mkdtempSync(join(tmpdir(), "quen-e2e-open-"));
const clip = join(media, "clip one.mkv");
const picked = join(media, "picked clip.mkv");
after(() => {
  rmSync(media, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
});

const generate = (path, seconds) => makeClip(path, { seconds });

before(() => {
  generate(clip, 20);
  generate(picked, 6);
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "settings.json"), JSON.stringify({ startMode: "home", language: "ko" }));
});

async function start(args) {
  const q = await Quen.start({ args, env: { QUEN_DATA_DIR: dataDir } });
  await q.loaded();
  return q;
}

async function closeFromPage(q) {
  try {
    // The frame menu's "끝내기": the position is saved before the window closes.
    await q.session.execute("setTimeout(() => window.__quen.closeWindow(), 200); return 1;").catch(() => {});
    await waitFor(() => existsSync(join(dataDir, "history.json")), { what: "the exit flush" });
  } finally {
    await q.driver.stop();
    rmSync(q.dataDir, { recursive: true, force: true });
  }
}

let quen = null;

test("a clip on the command line plays and opens the player view; a missing one is told", async () => {
  quen = await start([clip, join(media, "gone.mkv")]);
  const page = (script) => quen.session.execute(script);
  await waitFor(() => page("return performance.getEntriesByName('quen:file-loaded').length > 0"), {
    what: '"file-loaded" on the page',
    timeout: 60000,
  });
  assert.equal(await page("return window.__quen.nav.view"), "home");
  await waitFor(() => page("return window.__quen.nav.playerOpen"), { what: "the player view" });
  // The window showed the player first, not the home screen flashing before it.
  assert.equal(await page("return performance.getEntriesByName('quen:shown')[0]?.detail?.playerOpen ?? null"), true);
  const state = await page(
    "const p = window.__quen.player; return { url: p.url, kind: p.kind, loading: p.loading, error: p.error };",
  );
  assert.deepEqual(state, { url: clip, kind: "video", loading: false, error: null });
  assert.equal((await quen.invoke("mpv_get", { name: "path" })).ok, clip);
  await waitFor(
    async () =>
      (await page("return [...document.querySelectorAll('.toast')].map((t) => t.textContent.trim())")).includes(
        "파일을 찾을 수 없어요 · gone.mkv",
      ),
    { what: "the notice of the missing file" },
  );
  await quen.screenshot("e2e-open-command-line");
});

test("a bookmark and the folder's opening end are kept for the clip", async () => {
  const page = (script) => quen.session.executeAsync(script);
  const done = await page(`
    const done = arguments[arguments.length - 1];
    window.__quen.marks().then(async (m) => {
      const p = window.__quen.player;
      p.seekTo(4);
      await new Promise((r) => setTimeout(r, 500));
      await m.bookmarks.add(2.5);
      m.seriesSkip.mark("introEnd");
      done({ list: m.bookmarks.list, prefs: m.seriesSkip.prefs, folder: m.seriesSkip.folder });
    }, (e) => done({ error: String(e) }));`);
  assert.equal(done.error, undefined, done.error);
  assert.deepEqual(done.list.map((b) => b.time), [2.5]);
  assert.equal(done.folder, media);
  assert.ok(typeof done.prefs.introEnd === "number" && done.prefs.introEnd > 0, JSON.stringify(done.prefs));
  await waitFor(async () => ((await quen.invoke("bookmarks_get", { path: clip })).ok ?? []).length === 1, {
    what: "the bookmark in the backend",
  });
});

// The dialog's window, once GTK has mapped it.
const dialogWindow = () => quen?.dialogWindow() ?? false;

const clipboard = {
  // xclip stays behind to serve the text until another program takes the clipboard.
  set: (text) => execFileSync("xclip", ["-selection", "clipboard", "-i"], { input: text, stdio: ["pipe", "ignore", "ignore"] }),
  get: () => {
    try {
      return execFileSync("xclip", ["-selection", "clipboard", "-o"], { timeout: 5000 }).toString();
    } catch {
      return null;
    }
  },
};
const keys = (id, ...names) => {
  execFileSync("xdotool", ["windowactivate", "--sync", id]);
  execFileSync("xdotool", ["key", "--clearmodifiers", ...names]);
};

// Puts `path` into the dialog's location field in one paste, reads the field back through the
// clipboard and presses Return only once it holds exactly that path: typed key by key, the field's
// completion, running in the background, could change the text under the keys. A Return taken
// while the field still works is lost, so it is pressed again while the dialog stays open.
async function pickThroughLocation(id, path) {
  let fieldText = null;
  for (let attempt = 0; attempt < 10 && dialogWindow(); attempt++) {
    clipboard.set(path);
    keys(id, "ctrl+l", "ctrl+a", "ctrl+v");
    const sentinel = `quen-e2e-${attempt}`;
    clipboard.set(sentinel);
    keys(id, "ctrl+a", "ctrl+c");
    fieldText = await waitFor(
      () => {
        const text = clipboard.get();
        return text !== null && text !== sentinel ? text : null;
      },
      { what: "the location field's text", timeout: 5000 },
    ).catch(() => null);
    if (fieldText !== path) continue;
    keys(id, "Return");
    if (await waitFor(() => !dialogWindow(), { what: "the dialog to close", timeout: 5000 }).catch(() => false)) return;
  }
  assert.ok(!dialogWindow(), `the dialog stayed open; its location field held ${JSON.stringify(fieldText)}`);
}

test("restarted with --open-dialog: the history and the marks are kept, and a path typed into the dialog plays", async () => {
  await closeFromPage(quen);
  quen = await start(["--open-dialog"]);
  const id = await waitFor(dialogWindow, { what: "the open dialog", timeout: 60000 });
  const list = (await quen.invoke("history_list", { limit: 10 })).ok;
  assert.ok(Array.isArray(list) && list.some((entry) => entry.url === clip), JSON.stringify(list));
  const marks = (await quen.invoke("bookmarks_get", { path: clip })).ok;
  assert.deepEqual(marks.map((b) => b.time), [2.5]);
  const skip = (await quen.invoke("folder_skip_get", { folder: media })).ok;
  assert.ok(skip && skip.introEnd > 0, JSON.stringify(skip));

  await pickThroughLocation(id, picked);
  await waitFor(
    () =>
      quen.session.execute("const p = window.__quen.player; return p.url === arguments[0] && !p.loading;", picked),
    { what: "the picked file to load", timeout: 60000 },
  );
  assert.equal((await quen.invoke("mpv_get", { name: "path" })).ok, picked);
  assert.equal(await quen.session.execute("return window.__quen.nav.playerOpen"), true);
  await quen.screenshot("e2e-open-dialog-picked");
  await closeFromPage(quen);
  quen = null;
});

after(async () => {
  if (quen) await closeFromPage(quen).catch(() => {});
});
