// The music library from the page: a scan of generated files, its progress events in order,
// lyrics from a sidecar, and the same library after a restart.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";

const root = mkdtempSync(join(tmpdir(), "quen-e2e-music-"));
const dataDir = join(root, "data");
const lib = join(root, "lib");
after(() => rmSync(root, { recursive: true, force: true }));

function makeSong(name, title) {
  execFileSync("ffmpeg", [
    "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=1",
    "-metadata", `title=${title}`, "-c:a", "libmp3lame", join(lib, name),
  ]);
}

async function started() {
  const quen = await Quen.start({ env: { QUEN_DATA_DIR: dataDir } });
  await quen.loaded();
  return quen;
}

test("a scan from the bridge, its events, and the library after a restart", async () => {
  mkdirSync(lib, { recursive: true });
  makeSong("Track 10.mp3", "Ten");
  makeSong("Track 2.mp3", "Two");
  writeFileSync(join(lib, "Track 2.lrc"), "[00:01]words");

  let quen = await started();
  let scanned;
  try {
    await quen.session.execute(
      "window.__e2eScan = []; window.__QUEN__.listen('music-scan', (e) => " +
        "window.__e2eScan.push(e && e.payload !== undefined ? e.payload : e)); return 1;",
    );
    const empty = await quen.invoke("music_library");
    assert.deepEqual(empty, { ok: { songs: [], folders: [], scannedAt: 0 } });

    const answer = await quen.invoke("music_scan", { folders: [lib] });
    assert.ok(answer.ok, JSON.stringify(answer));
    scanned = answer.ok;
    assert.deepEqual(scanned.songs.map((s) => s.title), ["Two", "Ten"]);
    assert.equal(scanned.songs[0].lyrics, true);
    assert.equal(scanned.songs[0].year, 0);
    assert.ok(Math.abs(scanned.songs[0].duration - 1) < 0.1);
    assert.deepEqual(scanned.folders, [lib]);

    const events = await quen.session.execute("return window.__e2eScan;");
    assert.deepEqual(events[0], { done: 0, total: 0, stage: "walk" });
    assert.deepEqual(events[1], { done: 0, total: 2, stage: "read" });
    assert.deepEqual(events.at(-2), { done: 2, total: 2, stage: "read" });
    assert.deepEqual(events.at(-1), { done: 0, total: 0, stage: "done" });

    const lyrics = await quen.invoke("music_lyrics", { path: join(lib, "Track 2.mp3") });
    assert.deepEqual(lyrics, { ok: { text: "[00:01]words", source: "lrc" } });
  } finally {
    await quen.close();
  }

  quen = await started();
  try {
    const library = await quen.invoke("music_library");
    assert.deepEqual(library.ok.songs, scanned.songs);
    assert.deepEqual(library.ok.folders, []);
    const written = Math.floor(statSync(join(dataDir, "music", "index.json")).mtimeMs);
    assert.equal(library.ok.scannedAt, written);
  } finally {
    await quen.close();
  }
});
