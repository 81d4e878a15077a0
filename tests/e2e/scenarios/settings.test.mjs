// The settings screen in the real window: it opens from the sidebar, its theme picker changes the
// page at once and settings.json for the next start, the About group shows the version, the
// real backup commands, called through the bridge, carry a changed setting and a bookmark out
// and back in, and a service key typed just before the window manager closes the window is kept.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makeDataDir, Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const WM_CLOSE = join(dirname(fileURLToPath(import.meta.url)), "..", "lib", "wm_close.py");

const dataDir = mkdtempSync(join(tmpdir(), "quen-e2e-settings-"));
const backupDir = mkdtempSync(join(tmpdir(), "quen-e2e-backup-"));
after(() => {
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(backupDir, { recursive: true, force: true });
});

// The words (ending at spaces and after middle dots) of the matched elements whose characters
// do not all sit on one line.
const SPLIT_WORDS = `
  const range = document.createRange();
  return [...document.querySelectorAll(arguments[0])].flatMap((el) => {
    const chars = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode())
      for (let i = 0; i < node.textContent.length; i++) {
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getClientRects()[0];
        if (rect) chars.push({ ch: node.textContent[i], top: Math.round(rect.top) });
      }
    const words = [[]];
    for (const c of chars) {
      if (c.ch === " ") words.push([]);
      else words[words.length - 1].push(c);
      if (c.ch === "\u00b7") words.push([]);
    }
    return words.filter((w) => new Set(w.map((c) => c.top)).size > 1).map((w) => w.map((c) => c.ch).join(""));
  });`;

const stored = () => JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8"));

async function started() {
  const quen = await Quen.start({ env: { QUEN_DATA_DIR: dataDir } });
  await quen.loaded();
  await waitFor(
    async () => (await quen.session.execute("return performance.getEntriesByName('quen:ready').length")) === 1,
    { what: "quen:ready" },
  );
  return quen;
}

// The page's own close: the program's exit path, which flushes every document.
async function closeWindow(quen) {
  try {
    await quen.session.execute("setTimeout(() => window.__QUEN__.window.close(), 200); return 1;").catch(() => {});
    // settings.json was written before settings_set answered; the window going away is the end.
    await waitFor(
      () =>
        quen.session.execute("return 1").then(
          () => false,
          () => true,
        ),
      { what: "the window to close" },
    );
  } finally {
    await quen.driver.stop();
  }
}

const painted = (quen) =>
  quen.session.execute(
    "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))",
  );

async function clickOn(quen, selector) {
  const box = await quen.session.execute(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     el.scrollIntoView({ block: "center" });
     const r = el.getBoundingClientRect();
     return { x: r.x, y: r.y, width: r.width, height: r.height };`,
    selector,
  );
  assert.ok(box, `nothing at ${selector}`);
  await quen.session.clickAt(box.x + box.width / 2, box.y + box.height / 2);
}

test("the settings screen opens from the sidebar, its theme picker changes the page and settings.json, About shows 8.5.0", async () => {
  const quen = await started();
  try {
    // Through the page's own store, so the page follows the language at once.
    await quen.session.execute('return window.__quen.settings.update({ startMode: "home", language: "ko" })');
    await quen.session.execute('window.__quen.nav.go("home")');
    await waitFor(async () => (await quen.session.execute("return !!document.querySelector('.sidebar')")) === true, {
      what: "the frame",
    });
    await clickOn(quen, '.sidebar [data-view="settings"]');
    await waitFor(
      async () => (await quen.session.execute("return document.querySelector('.settings h1')?.textContent")) === "설정",
      { what: "the settings screen" },
    );
    await painted(quen);
    await quen.screenshot("settings-general");
    // Korean lines break between words in this engine too: a card's compound of words joined by
    // middle dots was cut mid-word.
    await quen.session.execute("return window.__QUEN__.window.set_size({ width: 1280, height: 720 }).then(() => 1)");
    await waitFor(async () => (await quen.session.execute("return innerWidth")) === 1280, { what: "the 1280 px window" });
    await painted(quen);
    assert.deepEqual(await quen.session.execute(SPLIT_WORDS, ".settings .desc, .settings .description"), []);
    await clickOn(quen, '[data-row="theme"] [data-theme-id="ocean"]');
    await waitFor(async () => (await quen.session.execute("return document.documentElement.dataset.theme")) === "ocean", {
      what: "the ocean theme on the page",
    });
    await waitFor(() => stored().theme === "ocean", { what: "settings.json to hold the theme" });
    await painted(quen);
    await quen.screenshot("settings-theme-ocean");
    await clickOn(quen, '.cats [data-cat="about"]');
    await waitFor(
      async () => (await quen.session.execute("return document.querySelector('[data-version]')?.textContent")) === "8.5.0",
      { what: "the About group's version" },
    );
    await painted(quen);
    await quen.screenshot("settings-about");
  } finally {
    await closeWindow(quen);
  }

  const again = await started();
  try {
    assert.equal(stored().theme, "ocean");
    assert.equal(await again.session.execute("return document.documentElement.dataset.theme"), "ocean");
    const ground = await again.session.execute(
      "return getComputedStyle(document.documentElement).getPropertyValue('--ground').trim()",
    );
    assert.equal(ground, "#0f1924");
    await painted(again);
    await again.screenshot("settings-theme-ocean-restarted");
  } finally {
    await again.close();
  }
});

// Opens the shell's save dialog from the page with `file` proposed and takes it with Return;
// the dialog's answer.
async function chooseInSaveDialog(quen, file) {
  const title = "quen-e2e-save";
  await quen.session.execute(
    "window.__saveAnswer = undefined; window.__QUEN__.dialog.save({ title: arguments[0], defaultPath: arguments[1] })" +
      ".then((v) => (window.__saveAnswer = v), (e) => (window.__saveAnswer = String(e)));",
    title,
    file,
  );
  const visible = () => {
    try {
      return execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]).toString().trim().split("\n")[0] || false;
    } catch {
      return false;
    }
  };
  const id = await waitFor(visible, { what: "the save dialog", timeout: 60000 });
  // A Return pressed while the dialog still settles is lost, so it is pressed again.
  let lastReturn = 0;
  return waitFor(
    async () => {
      const answer = await quen.session.execute("return window.__saveAnswer");
      if (answer !== undefined && answer !== null) return answer;
      if (Date.now() - lastReturn > 3000 && visible()) {
        execFileSync("xdotool", ["windowactivate", "--sync", id]);
        execFileSync("xdotool", ["key", "Return"]);
        lastReturn = Date.now();
      }
      return false;
    },
    { what: "the save dialog's answer", timeout: 60000 },
  );
}

test("the real backup commands carry a changed setting and a bookmark out and back in", async () => {
  const quen = await Quen.start();
  const file = join(backupDir, "Quen 설정 20260305.json");
  const media = "/media/films/a.mkv";
  try {
    await quen.loaded();
    assert.ok((await quen.invoke("settings_set", { patch: { keymap: "potplayer", seekStep: 7.5 } })).ok);
    const marked = await quen.invoke("bookmarks_set", { path: media, list: [{ name: "here", time: 42, created: 1767225600000 }] });
    assert.ok(marked.ok, JSON.stringify(marked));
    // The page alone cannot name the file: only the save dialog's answer may be written.
    const unchosen = await quen.invoke("settings_export", { path: file });
    assert.ok(unchosen.error, JSON.stringify(unchosen));
    assert.equal(existsSync(file), false);
    assert.equal(await chooseInSaveDialog(quen, file), file);
    const exported = await quen.invoke("settings_export", { path: file });
    assert.ok(!exported.error, JSON.stringify(exported));
    const backup = JSON.parse(readFileSync(file, "utf8"));
    assert.equal(backup.kind, "quen-settings-backup");

    assert.ok((await quen.invoke("settings_set", { patch: { keymap: "quen", seekStep: 10 } })).ok);
    assert.ok((await quen.invoke("bookmarks_set", { path: media, list: [] })).ok);
    const imported = await quen.invoke("settings_import", { path: file });
    assert.equal(imported.ok?.keymap, "potplayer", JSON.stringify(imported));
    assert.equal(imported.ok?.seekStep, 7.5);
    const marks = await quen.invoke("bookmarks_get", { path: media });
    assert.deepEqual(
      marks.ok.map((m) => [m.time, m.name]),
      [[42, "here"]],
    );

    const refused = await quen.invoke("settings_import", { path: join(dataDir, "no-such.json") });
    assert.ok(refused.error, JSON.stringify(refused));
  } finally {
    await quen.close();
  }
});

test("a service key typed just before the window manager's close is in settings.json after the exit", async () => {
  const home = makeDataDir();
  const file = join(home, "settings.json");
  writeFileSync(file, JSON.stringify({ startMode: "home", language: "ko" }));
  const quen = await Quen.start({ dataDir: home });
  try {
    await quen.loaded();
    await waitFor(
      async () => (await quen.session.execute("return performance.getEntriesByName('quen:ready').length")) === 1,
      { what: "quen:ready" },
    );
    await quen.session.execute('window.__quen.nav.go("settings")');
    await waitFor(async () => (await quen.session.execute("return !!document.querySelector('.settings .cats')")) === true, {
      what: "the settings screen",
    });
    await quen.session.execute(
      `[...document.querySelectorAll('[role="radio"]')].find((b) => b.textContent.trim() === "전문가").click();
       document.querySelector('.cats [data-cat="media"]').click();`,
    );
    const field = 'input[aria-label="KBOX 키"]';
    await waitFor(async () => (await quen.session.execute(`return !!document.querySelector('${field}')`)) === true, {
      what: "the KBOX key field",
    });
    await clickOn(quen, field);
    await waitFor(async () => (await quen.session.execute(`return document.activeElement?.matches('${field}')`)) === true, {
      what: "the key field to take the focus",
    });
    const main = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Quen Player$"]).toString().trim().split("\n")[0];
    assert.ok(main, "the main window");
    await quen.session.typeText("k1");
    const typed = Date.now();
    // The window manager's close, as a user's Alt+F4: no page code runs before the exit.
    execFileSync("/usr/bin/python3", [WM_CLOSE, main]);
    const sentAfterMs = Date.now() - typed;
    await waitFor(
      () =>
        quen.session.execute("return 1").then(
          () => false,
          () => true,
        ),
      { what: "the program to end", timeout: 30000 },
    );
    await quen.driver.stop();
    assert.ok(existsSync(file), "settings.json");
    const stored = JSON.parse(readFileSync(file, "utf8"));
    assert.equal(stored.kboxApiKey, "k1", `the close came ${sentAfterMs} ms after the typing`);
    assert.doesNotMatch(quen.log(), /ERROR|panicked/);
  } finally {
    await quen.driver.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
