// Covers through the voduzer scheme in the real window, and playlists with play counts that
// come back after the window is closed and the program started again.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const root = mkdtempSync(join(tmpdir(), "quen-e2e-art-"));
const dataDir = join(root, "data");
const lib = join(root, "lib");
after(() => rmSync(root, { recursive: true, force: true }));

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args]);
}

async function started() {
  const quen = await Quen.start({ env: { QUEN_DATA_DIR: dataDir } });
  await quen.loaded();
  return quen;
}

// Closing the window from the page takes the program's own exit path, which flushes.
async function closeWindow(quen, flushed) {
  try {
    await quen.session
      .execute("setTimeout(() => window.__QUEN__.window.close(), 200); return 1;")
      .catch(() => {});
    await waitFor(flushed, { what: "the exit flush" });
  } finally {
    await quen.driver.stop();
    rmSync(quen.dataDir, { recursive: true, force: true });
  }
}

// Loads each address in an <img> of the page: its natural size, or "error".
async function loadImages(quen, urls) {
  return quen.session.executeAsync(
    `const urls = arguments[0], done = arguments[arguments.length - 1];
     Promise.all(urls.map((url) => new Promise((resolve) => {
       const img = new Image();
       img.onload = () => resolve(img.naturalWidth + "x" + img.naturalHeight);
       img.onerror = () => resolve("error");
       img.src = url;
     }))).then(done);`,
    urls,
  );
}

test("covers load at their bucket sizes and unknown keys fail", async () => {
  mkdirSync(join(lib, "embedded"), { recursive: true });
  mkdirSync(join(lib, "folder"), { recursive: true });
  const cover = join(root, "cover.jpg");
  ffmpeg("-f", "lavfi", "-i", "testsrc=s=800x600", "-frames:v", "1", cover);
  ffmpeg("-f", "lavfi", "-i", "sine=d=1", "-i", cover, "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame",
    "-c:v", "copy", "-id3v2_version", "3", "-metadata:s:v", "comment=Cover (front)",
    join(lib, "embedded", "a.mp3"));
  ffmpeg("-f", "lavfi", "-i", "sine=d=1", "-c:a", "libmp3lame", join(lib, "folder", "b.mp3"));
  copyFileSync(cover, join(lib, "folder", "cover.jpg"));

  const quen = await started();
  try {
    const scan = await quen.invoke("music_scan", { folders: [lib] });
    assert.ok(scan.ok, JSON.stringify(scan));
    const keys = scan.ok.songs.map((s) => s.art);
    assert.equal(keys.length, 2);
    for (const key of keys) assert.match(key, /^[0-9a-f]{16}$/);

    const urls = [];
    for (const key of keys) for (const size of [96, 320, 640]) urls.push(`voduzer://art/${key}/${size}`);
    urls.push("voduzer://art/00000000000000ff/320", "voduzer://art/not-a-key");
    const sizes = await loadImages(quen, urls);
    assert.deepEqual(sizes, ["96x96", "320x320", "640x640", "96x96", "320x320", "640x640", "error", "error"]);

    const file = await quen.invoke("music_art_file", { key: keys[0] });
    assert.equal(file.ok, join(dataDir, "music", "art", `${keys[0]}-320.jpg`));
    const jpeg = readFileSync(file.ok);
    assert.equal(jpeg.readUInt16BE(0), 0xffd8);
    assert.deepEqual(await quen.invoke("music_art_file", { key: "00000000000000ff" }), { ok: null });
  } finally {
    await quen.close();
  }
});

test("playlists and plays come back after closing the window and a restart", async () => {
  const file = join(dataDir, "music", "playlists.json");
  rmSync(file, { force: true });
  let quen = await started();
  const playlists = [{ id: "p1", name: "  Road  ", created: 5, updated: 6, paths: ["/m/a.mp3", "/m/a.mp3", "/m/b.mp3"] }];
  try {
    assert.deepEqual(await quen.invoke("music_playlists_set", { playlists }), { ok: null });
    const played = await quen.invoke("music_play_record", { path: "/m/a.mp3" });
    assert.equal(played.ok.count, 1);
  } finally {
    // The play is in the exit flush: the saver waits 2 s after it.
    await closeWindow(quen, () => existsSync(file) && readFileSync(file, "utf8").includes('"count": 1'));
  }

  const text = readFileSync(file, "utf8");
  assert.ok(text.startsWith('{\n  "version": 1,\n  "playlists": [\n'), text);
  assert.ok(!text.endsWith("\n"));

  quen = await started();
  try {
    const doc = await quen.invoke("music_playlists");
    assert.deepEqual(doc.ok.playlists, [{ id: "p1", name: "Road", created: 5, updated: 6, paths: ["/m/a.mp3", "/m/b.mp3"] }]);
    assert.equal(doc.ok.plays["/m/a.mp3"].count, 1);
  } finally {
    await quen.close();
  }
});
