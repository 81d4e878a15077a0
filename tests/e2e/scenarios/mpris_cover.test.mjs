// What a real MPRIS client shows of a song: its own tags and cover, whether the song was opened
// from the desktop (an embedded cover) or played from the music screen (a cover file beside it).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const run = promisify(execFile);
const root = mkdtempSync(join(tmpdir(), "quen-e2e-mpris-cover-"));
const dataDir = join(root, "data");
const own = join(root, "own", "tagged.mp3");
const lib = join(root, "lib");
let quen = null;

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args]);
}

// A minute of tone with the given tags; with `cover`, the picture embedded as the front cover.
function song(path, tags, cover) {
  mkdirSync(join(path, ".."), { recursive: true });
  const pictured = cover ? ["-i", cover, "-map", "0:a", "-map", "1:v", "-c:v", "copy", "-metadata:s:v", "comment=Cover (front)"] : [];
  const metadata = Object.entries(tags).flatMap(([k, v]) => ["-metadata", `${k}=${v}`]);
  ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=60", ...pictured, "-c:a", "libmp3lame", "-id3v2_version", "3", ...metadata, path);
}

async function playerctl(...args) {
  const { stdout } = await run("playerctl", ["--player", "quen", ...args], { env: quen.env, timeout: 20000 });
  return stdout.trim();
}
const field = (name) => playerctl("metadata", name).catch(() => "");

// The cover address names a picture file: ImageMagick reads it as a JPEG of the thumbnail's size.
async function expectPicture(url) {
  assert.match(url, /^file:\/\//);
  const file = fileURLToPath(url);
  assert.ok(existsSync(file), `${file} exists`);
  const { stdout } = await run("identify", ["-format", "%m %w %h", file]);
  assert.equal(stdout.trim(), "JPEG 320 320");
}

before(async () => {
  const cover = join(root, "cover.png");
  ffmpeg("-f", "lavfi", "-i", "testsrc=s=400x300", "-frames:v", "1", cover);
  song(own, { title: "Own Title", artist: "Own Artist", album: "Own Album" }, cover);
  song(join(lib, "b.mp3"), { title: "Library Title", artist: "Library Artist", album: "Library Album" });
  ffmpeg("-f", "lavfi", "-i", "testsrc2=s=500x500", "-frames:v", "1", join(root, "folder.jpg"));
  copyFileSync(join(root, "folder.jpg"), join(lib, "cover.jpg"));
  quen = await Quen.start({ args: [own], env: { QUEN_DATA_DIR: dataDir } });
  await quen.loaded();
});
after(async () => {
  await quen?.close();
  rmSync(root, { recursive: true, force: true });
});

test("a song opened from the desktop shows its tags and its embedded cover", async () => {
  await waitFor(async () => (await field("mpris:artUrl")) !== "" && (await field("title")) === "Own Title", {
    what: "the song's own title and a cover",
    timeout: 60000,
  });
  assert.equal(await field("artist"), "Own Artist");
  assert.equal(await field("album"), "Own Album");
  await expectPicture(await field("mpris:artUrl"));
});

test("a song played from the music screen shows its tags and the cover beside it", async () => {
  const page = (script, ...args) => quen.session.execute(script, ...args);
  await page("return window.__quen.settings.update({ musicFolders: [arguments[0]] }).then(() => true)", lib);
  await page("window.__quen.nav.go('music'); return true;");
  await waitFor(() => page("return window.__quen.music.songs.length === 1"), { what: "the scanned song", timeout: 60000 });
  await page("const w = window.__quen; w.queue.play([w.music.songs[0]]); return true;");
  await waitFor(async () => (await field("title")) === "Library Title", { what: "the library song's title", timeout: 60000 });
  // The page's line can reach the desktop a moment before the engine has read the file's tags.
  await waitFor(async () => (await field("album")) === "Library Album", { what: "the library song's album" });
  assert.equal(await field("artist"), "Library Artist", "the artist alone, not the list's source");
  await waitFor(async () => (await field("mpris:artUrl")).includes("-320.jpg"), { what: "the folder cover" });
  const url = await field("mpris:artUrl");
  await expectPicture(url);
  assert.notEqual(url, await field("xesam:url"));
});
