// The keyboard's media keys in the real window: handled as the desktop's media requests, once
// per press, and never seen by the page as key events.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const media = mkdtempSync(join(tmpdir(), "quen-e2e-keys-"));
const clip = join(media, "clip.mkv");
let quen = null;

before(async () => {
  execFileSync("ffmpeg", [
    "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=30", "-c:v", "mpeg4", clip,
  ]);
  quen = await Quen.start({ args: [clip] });
  await quen.loaded();
  await waitFor(() => quen.session.execute("return performance.getEntriesByName('quen:file-loaded').length > 0"), {
    what: '"file-loaded" on the page',
    timeout: 60000,
  });
  await quen.session.execute(`
    window.__e2eKeys = [];
    window.__e2eActions = [];
    window.addEventListener("keydown", (e) => window.__e2eKeys.push(e.key), true);
    window.__QUEN__.listen("smtc-action", (e) => window.__e2eActions.push(e && e.payload !== undefined ? e.payload : e));
    return 1;`);
});
after(() => {
  rmSync(media, { recursive: true, force: true });
  return quen?.close();
});

const paused = async () => (await quen.invoke("mpv_get", { name: "pause" })).ok;

function press(key) {
  const id = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Quen Player$"]).toString().trim().split("\n")[0];
  execFileSync("xdotool", ["windowactivate", "--sync", id]);
  execFileSync("xdotool", ["key", key]);
}

test("play/pause toggles the player once per press and the page sees no key", async () => {
  await waitFor(async () => (await paused()) === false, { what: "playback" });
  press("XF86AudioPlay");
  await waitFor(async () => (await paused()) === true, { what: "the pause" });
  await new Promise((resolve) => setTimeout(resolve, 600));
  assert.equal(await paused(), true, "a second toggle undid the pause");
  press("XF86AudioPlay");
  await waitFor(async () => (await paused()) === false, { what: "playback again" });
  assert.deepEqual(await quen.session.execute("return window.__e2eKeys"), []);
});

test("next and previous reach the page as media actions, not as keys", async () => {
  press("XF86AudioNext");
  press("XF86AudioPrev");
  await waitFor(async () => (await quen.session.execute("return window.__e2eActions.length")) >= 2, {
    what: "two media actions",
  });
  assert.deepEqual(await quen.session.execute("return window.__e2eActions"), ["next", "previous"]);
  assert.deepEqual(await quen.session.execute("return window.__e2eKeys"), []);
});
