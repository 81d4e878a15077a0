// The page's player store drives the real engine: a generated clip plays, pauses and seeks,
// its filters and subtitles reach the engine, and a restart gives back its subtitle delay.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { makeClip } from "../lib/media.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const media = mkdtempSync(join(tmpdir(), "quen-e2e-media-"));
const dataDir = mkdtempSync(join(tmpdir(), "quen-e2e-player-"));
const clip = join(media, "clip.mkv");
const other = join(media, "other.mkv");
const sparse = join(media, "sparse.mkv");
const song = join(media, "song.mp3");
after(() => {
  rmSync(media, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
});

const generate = (path, seconds) => makeClip(path, { seconds });

const srt = (lines) =>
  lines.map(([a, b, text], i) => `${i + 1}\n00:00:${a},000 --> 00:00:${b},000\n${text}\n`).join("\n");

before(() => {
  generate(clip, 30);
  generate(other, 4);
  makeClip(sparse, { seconds: 30, keyframeEvery: 10 });
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=30", song]);
  writeFileSync(join(media, "clip.srt"), srt([["01", "03", "첫 줄"], ["04", "06", "둘째 줄"]]));
  writeFileSync(
    join(media, "two.smi"),
    "<SAMI><HEAD><STYLE><!--\n.KRCC { Name:Korean; lang:ko-KR; }\n.ENCC { Name:English; lang:en-US; }\n--></STYLE></HEAD><BODY>\n" +
      "<SYNC Start=1000><P Class=KRCC>안녕\n<SYNC Start=1000><P Class=ENCC>Hello\n" +
      "<SYNC Start=3000><P Class=KRCC>&nbsp;\n<SYNC Start=3000><P Class=ENCC>&nbsp;\n</BODY></SAMI>\n",
  );
});

let quen;

async function started() {
  const q = await Quen.start({ env: { QUEN_DATA_DIR: dataDir } });
  await q.loaded();
  await waitFor(() => q.session.execute("return performance.getEntriesByName('quen:ready').length > 0"), {
    what: "quen:ready",
    timeout: 30000,
  });
  await waitFor(() => q.session.execute("return window.__quen.player.ready"), { what: "the player store" });
  return q;
}

async function closeWindow(q) {
  try {
    await q.session.execute("setTimeout(() => window.__QUEN__.window.close(), 200); return 1;").catch(() => {});
    await waitFor(() => existsSync(join(dataDir, "history.json")), { what: "the exit flush" });
  } finally {
    await q.driver.stop();
    rmSync(q.dataDir, { recursive: true, force: true });
  }
}

const page = (script, ...args) => quen.session.execute(script, ...args);
const player = (expr) => page(`const p = window.__quen.player; return ${expr};`);
const get = async (name) => (await quen.invoke("mpv_get", { name })).ok;

async function openAndLoad(path) {
  await page("return window.__quen.player.open(arguments[0]).then(() => true)", path);
  await waitFor(async () => (await player("!p.loading && !p.idle && p.duration > 0")) === true, {
    what: `${path} to load`,
    timeout: 30000,
  });
}

before(async () => {
  quen = await started();
});

test("the store plays, pauses and seeks the real engine", async () => {
  await openAndLoad(clip);
  const first = await player("p.now()");
  await waitFor(async () => (await player("p.now()")) > first + 0.3, { what: "the clock to advance" });
  await player("p.togglePause()");
  await waitFor(async () => (await get("pause")) === true, { what: "the engine to pause" });
  await player("p.togglePause()");
  await waitFor(async () => (await get("pause")) === false, { what: "the engine to play" });
  await player("p.seekTo(12)");
  await waitFor(async () => (await player("p.seekLatencyMs")) > 0, { what: "the seek to land" });
  const at = await get("time-pos");
  assert.ok(at >= 11.5 && at < 20, `time-pos ${at} after a seek to 12`);
  await quen.screenshot("e2e-player-page");
});

test("the equalizer and the normaliser are in the audio filters", async () => {
  await page("return window.__quen.settings.update({ eqEnabled: true, eq: [6, 3, 0, 0, 0, 0, 0, 0, 0, -2] }).then(() => 1)");
  await waitFor(
    async () => {
      const labels = ((await get("af")) ?? []).map((f) => f.label);
      return labels.includes("eq") && labels.includes("norm");
    },
    { what: '"@eq" and "@norm" in af' },
  );
});

test("a double-clicked word in the line list is copied", async () => {
  await page("return window.__quen.settings.update({ subDict: 'off' }).then(() => 1)");
  await page("window.__quen.nav.openPlayer(); return 1");
  await page("return window.__quen.playerUi().then((ui) => { ui.subsTab = 'lines'; if (ui.panel !== 'subs') ui.togglePanel('subs'); return 1; })");
  // The middle of the line's first letter, once the list shows it and the panel has come to rest.
  const letter = () =>
    page(`const text = [...document.querySelectorAll(".cue .text")].find((e) => e.textContent === "둘째 줄");
      if (!text) return null;
      const range = document.createRange();
      range.setStart(text.firstChild, 0);
      range.setEnd(text.firstChild, 1);
      const r = range.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`);
  let last = null;
  const at = await waitFor(
    async () => {
      const now = await letter();
      const still = now !== null && last !== null && now.x === last.x && now.y === last.y;
      last = now;
      return still ? now : null;
    },
    { what: "the line list's rows to rest", interval: 250 },
  );
  assert.equal(await page("return navigator.clipboard.writeText('-').then(() => navigator.clipboard.readText())"), "-");
  await quen.session.clickAt(at.x, at.y, 0, 2);
  await waitFor(async () => (await page("return navigator.clipboard.readText()")) === "둘째", {
    what: "the word on the clipboard",
  });
  await page("return window.__quen.playerUi().then((ui) => { ui.closePanel(); return 1; })");
  await page("window.__quen.nav.closePlayer(); return 1");
});

test("a beside-file SRT gets its lines, and a two-class SAMI file becomes three tracks", async () => {
  const lines = () => page("return window.__quen.subLines().then((l) => l.refresh().then(() => l.status))");
  await waitFor(async () => (await lines()) === "ready", { what: "the line list to be ready" });
  assert.equal(await page("return window.__quen.subLines().then((l) => l.cues.length)"), 2);

  await quen.invoke("mpv_command", { args: ["sub-add", join(media, "two.smi"), "select"] });
  const externals = async () =>
    ((await get("track-list")) ?? []).filter((t) => t.type === "sub" && t.external).map((t) => t["external-filename"]);
  await waitFor(
    async () => {
      const files = await externals();
      return files.filter((f) => f.includes("/subs/")).length === 3 && !files.some((f) => f.endsWith("two.smi"));
    },
    { what: "the SAMI file split into three tracks" },
  );
});

test("choosing a code page keeps the subtitle shown, though the engine reloads every file", async () => {
  const subs = async () => ((await get("track-list")) ?? []).filter((t) => t.type === "sub");
  const srt = (await subs()).find((t) => (t["external-filename"] ?? "").endsWith("clip.srt"));
  assert.ok(srt, "the beside-file SRT is a track");
  await player(`p.setSub(${srt.id})`);
  await waitFor(async () => (await get("sid")) === srt.id, { what: "the SRT to show" });
  await page("window.__quen.nav.openPlayer(); return 1");
  await page("return window.__quen.playerUi().then((ui) => { ui.subsTab = 'sub'; if (ui.panel !== 'subs') ui.togglePanel('subs'); return 1; })");
  await waitFor(
    () => page("const s = document.querySelector('aside .box select'); if (!s) return false; s.focus(); return document.activeElement === s;"),
    { what: "the code page list" },
  );
  await quen.session.pressKey("\uE015");
  await waitFor(async () => (await page("return document.querySelector('aside .box select').value")) !== "auto", {
    what: "another code page",
  });
  await waitFor(
    async () => {
      const sid = await get("sid");
      const shown = (await subs()).find((t) => t.id === sid);
      return (shown?.["external-filename"] ?? "").endsWith("clip.srt") && (await player("p.sid")) === shown.id;
    },
    { what: "the SRT to stay shown, in the engine and on the page" },
  );
  await page("return window.__quen.playerUi().then((ui) => { ui.closePanel(); return 1; })");
  await page("window.__quen.nav.closePlayer(); return 1");
});

test("a remembered crop is applied when its video opens", async () => {
  const stored = await quen.invoke("history_upsert", {
    item: { url: other, title: "other", kind: "video", position: 0, duration: 4, extra: { fm: { video: { crop: "320x200+0+20" } } } },
  });
  assert.ok(!stored.error, JSON.stringify(stored));
  await openAndLoad(other);
  await waitFor(async () => ((await get("vf")) ?? []).some((f) => f.label === "quencrop"), {
    what: '"@quencrop" in vf',
  });
});

test("a resume lands on the remembered position of a clip whose key frames are 10 s apart", async () => {
  const stored = await quen.invoke("history_upsert", {
    item: { url: sparse, title: "sparse", kind: "video", position: 6.4, duration: 30 },
  });
  assert.ok(!stored.error, JSON.stringify(stored));
  await page("window.__quen.player.seekLatencyMs = 0; return 1");
  await openAndLoad(sparse);
  await waitFor(async () => (await player("p.resumedFrom === 6.4 && p.seekLatencyMs > 0")) === true, {
    what: "the resume's seek to land",
  });
  // Read at once: a seek to the key frame before starts the clip from its beginning.
  const at = await get("time-pos");
  assert.ok(at >= 6.3 && at < 9, `time-pos ${at} after resuming from 6.4`);
});

test("the engine draws subtitles in the settings' font, one this system has", async () => {
  const font = (await quen.invoke("settings_get")).ok.subFont;
  assert.notEqual(font, "Malgun Gothic");
  const listed = execFileSync("fc-list", [`:family=${font}`, "family"], { encoding: "utf8" });
  assert.ok(listed.trim() !== "", `fontconfig has no ${font}`);
  await waitFor(async () => (await get("sub-font")) === font, { what: `sub-font ${font}` });
});

test("a restart resumes the clip with its remembered subtitle delay", async () => {
  await openAndLoad(clip);
  await player("p.seekTo(10)");
  await waitFor(async () => (await player("p.seekLatencyMs > 0 && p.timePos >= 9")) === true, { what: "the seek" });
  // Paused, so the position the exit saves stays well before the end of the clip.
  await player("p.paused || p.togglePause()");
  await waitFor(async () => (await get("pause")) === true, { what: "the engine to pause" });
  // Set again until it holds: the file's own memory (none yet) is applied once after the load.
  await waitFor(
    async () => {
      await player("p.setSubDelay(1.3)");
      return Math.abs((await get("sub-delay")) - 1.3) < 1e-6 && (await player("p.subDelay")) === 1.3;
    },
    { what: "the delay", interval: 250 },
  );
  await player("p.saveProgress(true)");
  await waitFor(async () => (await quen.invoke("history_position", { url: clip })).ok >= 9, {
    what: "the position in the history",
  });
  await closeWindow(quen);
  quen = await started();
  const stored = (await quen.invoke("history_position", { url: clip })).ok;
  assert.ok(stored >= 9, `the history holds ${stored} for the clip`);
  await openAndLoad(clip);
  await waitFor(async () => Math.abs((await get("sub-delay")) - 1.3) < 1e-6, { what: "the delay to come back" });
  await waitFor(async () => (await player("p.resumedFrom")) >= 9, { what: "the resume from the history" });
  await closeWindow(quen);
  quen = null;
});

test("the now-playing bar's volume is kept over a restart, and the idle screen's buttons take the pointer", async () => {
  quen = await started();
  // Wide enough for the bar to show its volume slider.
  await page("return window.__QUEN__.window.set_size({ width: 1280, height: 720 }).then(() => 1)");
  await waitFor(() => page("return window.innerWidth > 1000"), { what: "a wide window" });
  await openAndLoad(song);
  // The bar shows under the screens, not over the welcome screen a first start opens on.
  await page("window.__quen.nav.go('home'); return 1");
  const slider = ".np-bar .volume [role=slider]";
  await waitFor(() => page(`const s = document.querySelector(arguments[0]); if (!s) return false; s.focus(); return document.activeElement === s;`, slider), {
    what: "the bar's volume slider",
  });
  for (let i = 0; i < 5; i++) await quen.session.pressKey("\uE015");
  await waitFor(async () => (await player("p.volume")) === 75, { what: "volume 75" });
  const saved = () => {
    try {
      return JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8")).volume;
    } catch {
      return undefined;
    }
  };
  await waitFor(() => saved() === 75, { what: "the volume in settings.json" });
  await closeWindow(quen);
  quen = await started();
  assert.equal(saved(), 75);
  assert.equal((await quen.invoke("settings_get")).ok.volume, 75);

  // The player-only view with nothing open: each button is what the pointer at its centre hits.
  await page("window.__quen.player.stop(); window.__quen.nav.go('launcher'); return 1");
  const centres = await waitFor(
    () =>
      page(`const list = [...document.querySelectorAll(".player .buttons .btn")];
        return list.length === 3 ? list.map((b) => { const r = b.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2, text: b.textContent }; }) : null;`),
    { what: "the idle screen's three buttons" },
  );
  for (const c of centres) {
    const hit = await page("const e = document.elementFromPoint(arguments[0], arguments[1]); return e ? (e.closest('.btn')?.textContent ?? e.className) : null", c.x, c.y);
    assert.equal(hit, c.text, `the pointer at the centre of ${c.text}`);
    await quen.session.moveTo(c.x, c.y);
    await waitFor(() => page("return [...document.querySelectorAll('[role=tooltip]')].some((e) => e.textContent.startsWith(arguments[0]))", c.text), {
      what: `the tooltip of ${c.text}`,
    });
  }
  await closeWindow(quen);
  quen = null;
});

after(async () => {
  if (quen) await closeWindow(quen).catch(() => {});
});
