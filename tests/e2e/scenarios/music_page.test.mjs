// The music screen in the real window: a folder of generated tagged songs is scanned and shown
// as its album and songs, sorted by title both ways; a playlist made on the page is there after
// a restart; a queue of two songs plays the second without a reload and records a play; one
// song queued twice plays twice.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const root = mkdtempSync(join(tmpdir(), "quen-e2e-music-page-"));
const dataDir = join(root, "data");
const lib = join(root, "Music");
after(() => rmSync(root, { recursive: true, force: true }));

function makeSong(name, tags, seconds = 3) {
  const meta = Object.entries(tags).flatMap(([k, v]) => ["-metadata", `${k}=${v}`]);
  execFileSync("ffmpeg", [
    "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    ...meta, "-c:a", "libmp3lame", join(lib, name),
  ]);
}

async function started() {
  const quen = await Quen.start({ env: { QUEN_DATA_DIR: dataDir } });
  await quen.loaded();
  await waitFor(() => quen.session.execute("return performance.getEntriesByName('quen:ready').length > 0"), {
    what: "quen:ready",
    timeout: 30000,
  });
  return quen;
}

async function closeWindow(quen) {
  try {
    await quen.session.execute("setTimeout(() => window.__QUEN__.window.close(), 200); return 1;").catch(() => {});
    // The playlists document was written when the playlist was saved; the exit flush adds the
    // play counted since. The program needs a moment to end before the next start.
    await waitFor(() => existsSync(join(dataDir, "music", "playlists.json")), { what: "the playlists document" });
    await new Promise((done) => setTimeout(done, 3000));
  } finally {
    await quen.driver.stop();
  }
}

// The share of light pixels (every channel above 140) inside an element of the page as drawn:
// the placeholder letter of a cover is white over a dark gradient.
async function lightShare(quen, selector) {
  const box = await quen.session.execute(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect(); const d = devicePixelRatio;
     return [r.width * d, r.height * d, r.left * d, r.top * d].map(Math.round);`,
    selector,
  );
  const png = await quen.session.screenshot();
  const raw = execFileSync("convert", ["png:-", "-crop", `${box[0]}x${box[1]}+${box[2]}+${box[3]}`, "rgb:-"], { input: png });
  let light = 0;
  for (let i = 0; i + 2 < raw.length; i += 3) if (raw[i] > 140 && raw[i + 1] > 140 && raw[i + 2] > 140) light++;
  return light / Math.max(1, raw.length / 3);
}

const texts = (quen, selector) =>
  quen.session.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());`, selector);

test("the music screen shows a scanned folder, keeps a playlist, and plays a queue gap-free", async () => {
  mkdirSync(lib, { recursive: true });
  const album = { album: "Test Album", album_artist: "Test Band", artist: "Test Band" };
  makeSong("01.mp3", { ...album, title: "Bravo", track: "1" });
  makeSong("02.mp3", { ...album, title: "Alpha", track: "2" });
  makeSong("03.mp3", { ...album, title: "Charlie", track: "3" });

  let quen = await started();
  let playlistId;
  try {
    const page = (script, ...args) => quen.session.execute(script, ...args);
    await page("return window.__quen.settings.update({ musicFolders: [arguments[0]] }).then(() => true)", lib);
    await page("window.__quen.nav.go('music'); return true;");
    await waitFor(async () => (await texts(quen, ".music .grid .tile .name")).length === 1, {
      what: "the scanned album",
      timeout: 60000,
    });
    assert.deepEqual(await texts(quen, ".music .grid .tile .name"), ["Test Album"]);
    // A song without a picture: the tile's cover shows its letter over the gradient, also when
    // the screen is built again with the library already loaded.
    await page("window.__quen.nav.go('home'); return true;");
    await waitFor(() => page("return document.querySelector('.music') === null"), { what: "the home screen" });
    await page("window.__quen.nav.go('music'); return true;");
    await waitFor(async () => (await texts(quen, ".music .grid .tile .name")).length === 1, { what: "the album again" });
    const letter = await waitFor(async () => {
      const share = await lightShare(quen, ".music .grid .tile .cover");
      return share > 0.005 ? share : null;
    }, { what: "the cover's letter to be drawn", timeout: 10000, interval: 500 }).catch(() => 0);
    await quen.screenshot("music-page-albums");
    assert.ok(letter > 0.005, `the cover's letter is not drawn (light share ${letter})`);

    await page("document.getElementById('music-tab-songs').click(); return true;");
    await waitFor(async () => (await texts(quen, ".music .row .name")).length === 3, { what: "the song rows" });
    assert.deepEqual(await texts(quen, ".music .row .name"), ["Alpha", "Bravo", "Charlie"]);
    await page("window.__quen.musicUi.flipDir(); return true;");
    await waitFor(async () => (await texts(quen, ".music .row .name"))[0] === "Charlie", { what: "the reversed order" });
    assert.deepEqual(await texts(quen, ".music .row .name"), ["Charlie", "Bravo", "Alpha"]);

    playlistId = await page(
      "const w = window.__quen; return w.playlists.load().then(() => w.playlists.create(w.music.songs.map((s) => s.path), 'Road Trip').id);",
    );
    await waitFor(async () => ((await quen.invoke("music_playlists")).ok.playlists ?? []).length === 1, {
      what: "the saved playlist",
    });

    // Two songs: the second follows through the engine's own playlist, without a new open.
    await page(
      "const w = window.__quen; const s = w.music.songs; window.__opens = 0; const open = w.player.open.bind(w.player);" +
        "w.player.open = (...a) => { window.__opens++; return open(...a); };" +
        "w.queue.play([s[0], s[1]]); return true;",
    );
    await waitFor(() => page("return window.__quen.queue.active && window.__quen.queue.index === 0"), {
      what: "the first song playing",
      timeout: 30000,
    });
    await waitFor(() => page("return window.__quen.queue.index === 1 && window.__quen.player.url === window.__quen.music.songs[1].path"), {
      what: "the second song following",
      timeout: 30000,
    });
    assert.equal(await page("return window.__opens"), 1);
    await waitFor(async () => Object.keys((await quen.invoke("music_playlists")).ok.plays ?? {}).length > 0, {
      what: "a recorded play",
      timeout: 30000,
    });

    // The same song twice in a row plays twice.
    await page("const w = window.__quen; const s = w.music.songs[2]; window.__opens = 0; w.queue.play([s, s]); return true;");
    await waitFor(() => page("return window.__quen.queue.active && window.__quen.queue.index === 1"), {
      what: "the repeated song's second pass",
      timeout: 30000,
    });
    assert.equal(await page("return window.__opens"), 1);
  } catch (error) {
    // Not through closeWindow, whose wait for the playlists would hide the failure.
    await quen.close();
    throw error;
  }
  await closeWindow(quen);

  quen = await started();
  try {
    const page = (script, ...args) => quen.session.execute(script, ...args);
    await page("window.__quen.nav.go('music'); window.__quen.musicUi.setTab('playlists'); return true;");
    await waitFor(async () => (await texts(quen, ".music .tile .name")).includes("Road Trip"), {
      what: "the playlist after a restart",
      timeout: 30000,
    });
    await page("window.__quen.musicUi.openPlaylist(arguments[0]); return true;", playlistId);
    await waitFor(async () => (await texts(quen, ".music .row .name")).length === 3, { what: "the playlist's rows" });
    await quen.screenshot("music-page-playlist");
  } finally {
    await quen.close();
  }
});
