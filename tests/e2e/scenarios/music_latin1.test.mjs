// Songs whose names are not UTF-8 (Latin-1 "café", a Latin-1 folder) in the real window: the
// scan lists them with readable names and each plays from the path the page holds.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, renameSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const root = mkdtempSync(join(tmpdir(), "quen-e2e-latin1-"));
const dataDir = join(root, "data");
const lib = join(root, "Music");
after(() => rmSync(root, { recursive: true, force: true }));

// A path below the library with Latin-1 bytes in it: Node's strings would be written as UTF-8.
const latin1 = (...parts) => Buffer.concat([Buffer.from(`${lib}/`), ...parts.map((p) => Buffer.from(p, "latin1"))]);

function makeSong(target, tags) {
  const plain = join(root, "made.mp3");
  const meta = Object.entries(tags).flatMap(([k, v]) => ["-metadata", `${k}=${v}`]);
  execFileSync("ffmpeg", [
    "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
    ...meta, "-c:a", "libmp3lame", plain,
  ]);
  renameSync(plain, target);
}

const texts = (quen, selector) =>
  quen.session.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());`, selector);

test("songs named in Latin-1 are listed readably and play", async () => {
  mkdirSync(latin1("Caf\u00e9"), { recursive: true });
  makeSong(latin1("caf\u00e9.mp3"), {});
  makeSong(latin1("Caf\u00e9/", "in.mp3"), { title: "Inside" });

  const quen = await Quen.start({ env: { QUEN_DATA_DIR: dataDir } });
  try {
    await quen.loaded();
    const page = (script, ...args) => quen.session.execute(script, ...args);
    await waitFor(() => page("return performance.getEntriesByName('quen:ready').length > 0"), {
      what: "quen:ready",
      timeout: 30000,
    });
    await page("return window.__quen.settings.update({ musicFolders: [arguments[0]] }).then(() => true)", lib);
    await page("window.__quen.nav.go('music'); return true;");
    await waitFor(() => page("return window.__quen.music.songs.length === 2"), { what: "the scanned songs", timeout: 60000 });
    await page("document.getElementById('music-tab-songs').click(); return true;");
    await waitFor(async () => (await texts(quen, ".music .row .name")).length === 2, { what: "the song rows" });
    const names = await texts(quen, ".music .row .name");
    await quen.screenshot("music-latin1-songs");
    assert.ok(names.includes("Inside"), JSON.stringify(names));
    const cafe = names.find((n) => n !== "Inside") ?? "";
    assert.equal(cafe, "caf\u00e9", JSON.stringify(names));

    const paths = await page("return window.__quen.music.songs.map((s) => s.path)");
    for (const [index, path] of paths.entries()) {
      assert.ok(path.startsWith("file:///"), path);
      await page("const w = window.__quen; w.queue.play([w.music.songs[arguments[0]]]); return true;", index);
      await waitFor(() => page("const p = window.__quen.player; return p.url === arguments[0] && p.timePos > 0.2", path), {
        what: `${path} playing`,
        timeout: 30000,
      });
    }
  } finally {
    await quen.close();
  }
});
