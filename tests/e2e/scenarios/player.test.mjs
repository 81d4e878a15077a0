// The page drives the real player: commands go in, mpv's events come back.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { homeOf, Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

let quen;
// libavformat's own graph addresses are refused from the page, so the clip is a real file.
const mediaDir = mkdtempSync(join(tmpdir(), "quen-e2e-media-"));
const clip = join(mediaDir, "clip.mkv");
before(async () => {
  const source = "testsrc=size=320x240:rate=25:duration=30";
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:v", "mpeg4", clip]);
  quen = await Quen.start();
  await quen.loaded();
  await quen.session.execute(
    "window.__e2eEvents = []; window.__QUEN__.listen('mpv-event', (e) => " +
      "window.__e2eEvents.push(e && e.payload !== undefined ? e.payload : e)); return 1;",
  );
});
after(() => {
  rmSync(mediaDir, { recursive: true, force: true });
  return quen?.close();
});

const events = () => quen.session.execute("return window.__e2eEvents.map((e) => e.type);");

test("the player starts and reports ready", async () => {
  await waitFor(async () => (await quen.invoke("mpv_status")).ok === null, {
    what: "mpv_status to answer null",
  });
});

test("a generated stream loads and its events reach the page", async () => {
  assert.deepEqual(await quen.invoke("mpv_observe", { names: ["pause", "time-pos"] }), { ok: null });
  const loaded = await quen.invoke("mpv_command", {
    args: ["loadfile", clip],
  });
  // A load answers the playlist entry its events will carry.
  assert.equal(typeof loaded.ok?.playlist_entry_id, "number");
  await waitFor(async () => (await events()).includes("file-loaded"), {
    what: "a file-loaded event",
  });
  assert.deepEqual(await quen.invoke("mpv_set", { name: "pause", value: true }), { ok: null });
  const id = (await quen.invoke("mpv_command_async", { args: ["seek", "1", "absolute"] })).ok;
  assert.equal(typeof id, "number");
  await waitFor(async () => (await events()).includes("command-reply"), {
    what: "the command's reply",
  });
  assert.equal((await quen.invoke("mpv_get", { name: "pause" })).ok, true);
  await quen.screenshot("e2e-player");
});

test("a screenshot lands in the program's own home, never the user's pictures", async () => {
  const saved = await quen.invoke("screenshot_save", { title: "clip", time: 1 });
  assert.equal(typeof saved.ok, "string", JSON.stringify(saved));
  assert.equal(dirname(saved.ok), join(homeOf(quen.dataDir), "Pictures", "Quen"));
  assert.ok(existsSync(saved.ok), saved.ok);
});

test("denied commands are refused before they reach the player", async () => {
  const refused = await quen.invoke("mpv_command", { args: ["run", "sh", "-c", "true"] });
  assert.ok(refused.error, JSON.stringify(refused));
});
