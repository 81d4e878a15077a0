// The page drives the real player: commands go in, mpv's events come back.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

let quen;
before(async () => {
  quen = await Quen.start();
  await quen.loaded();
  await quen.session.execute(
    "window.__e2eEvents = []; window.__QUEN__.listen('mpv-event', (e) => " +
      "window.__e2eEvents.push(e && e.payload !== undefined ? e.payload : e)); return 1;",
  );
});
after(() => quen?.close());

const events = () => quen.session.execute("return window.__e2eEvents.map((e) => e.type);");

test("the player starts and reports ready", async () => {
  await waitFor(async () => (await quen.invoke("mpv_status")).ok === null, {
    what: "mpv_status to answer null",
  });
});

test("a generated stream loads and its events reach the page", async () => {
  assert.deepEqual(await quen.invoke("mpv_observe", { names: ["pause", "time-pos"] }), { ok: null });
  const loaded = await quen.invoke("mpv_command", {
    args: ["loadfile", "av://lavfi:testsrc=size=320x240:rate=25:duration=30"],
  });
  assert.deepEqual(loaded, { ok: null });
  await waitFor(async () => (await events()).includes("file-loaded"), {
    what: "a file-loaded event",
  });
  const id = (await quen.invoke("mpv_command_async", { args: ["set", "pause", "yes"] })).ok;
  assert.equal(typeof id, "number");
  await waitFor(async () => (await events()).includes("command-reply"), {
    what: "the command's reply",
  });
  assert.equal((await quen.invoke("mpv_get", { name: "pause" })).ok, true);
  await quen.screenshot("e2e-player");
});

test("denied commands are refused before they reach the player", async () => {
  const refused = await quen.invoke("mpv_command", { args: ["run", "sh", "-c", "true"] });
  assert.ok(refused.error, JSON.stringify(refused));
});
