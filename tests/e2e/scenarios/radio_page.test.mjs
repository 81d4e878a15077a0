// The radio screen in the real window: a loopback Radio Browser lists one station whose stream
// is a paced generated MP3; a tile plays it, the now-playing bar shows it, and a recording of
// a few seconds lands in the recordings tab and on disk.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { serveLoopback } from "../lib/loopback.mjs";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const NAME = "Loop FM <b>bold</b> <img src=x onerror=alert(1)>";
const BYTES_PER_SECOND = 16_000;
const home = mkdtempSync(join(tmpdir(), "quen-e2e-radio-page-"));
let server;
let origin;
const streams = new Set();
// The station goes off the air: its running answers break off and new ones fail.
let offAir = false;
const answers = new Set();

before(async () => {
  const mp3 = join(home, "tone.mp3");
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=120",
    "-c:a", "libmp3lame", "-b:a", "128k", mp3]);
  const audio = readFileSync(mp3);
  server = await serveLoopback((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/json/stations/search") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify([{ stationuuid: "loop-1", name: NAME, url_resolved: `${origin}/live.mp3`, tags: "jazz", countrycode: "KR" }]));
      return;
    }
    if (url.pathname === "/live.mp3" && offAir) {
      res.writeHead(503).end();
      return;
    }
    if (url.pathname === "/live.mp3") {
      answers.add(res);
      res.on("close", () => answers.delete(res));
      // A live stream: no length, sent at its own bit rate, a tenth of a second at a time.
      res.writeHead(200, { "content-type": "audio/mpeg", "icy-name": "Loop FM" });
      let at = 0;
      const timer = setInterval(() => {
        const part = audio.subarray(at, at + BYTES_PER_SECOND / 10);
        at = (at + part.length) % audio.length;
        res.write(part);
      }, 100);
      streams.add(timer);
      req.on("close", () => {
        clearInterval(timer);
        streams.delete(timer);
      });
      return;
    }
    res.writeHead(404).end();
  });
  origin = server.origin;
});

after(async () => {
  for (const timer of streams) clearInterval(timer);
  await server?.close();
  rmSync(home, { recursive: true, force: true });
});

// Clicks the first enabled element matching the selector (the page's language may be any).
const click = (quen, selector) =>
  quen.session.execute(
    `const el = [...document.querySelectorAll(arguments[0])].find((e) => !e.disabled);
     if (!el) return false; el.click(); return true;`,
    selector,
  );

const text = (quen, selector) =>
  quen.session.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());`, selector);

test("a station from the loopback directory plays, shows in the bar and is recorded", async () => {
  const quen = await Quen.start({
    args: ["--view", "radio"],
    env: {
      HOME: home,
      XDG_MUSIC_DIR: join(home, "Music"),
      QUEN_KBOX_ORIGIN: "",
      QUEN_RADIO_BROWSER: `${origin}/json`,
    },
  });
  try {
    await quen.loaded();
    await waitFor(async () => (await text(quen, ".list-area .tile .name")).includes(NAME), { timeout: 30000, what: "the station tile" });
    assert.equal(await quen.session.execute(`return document.querySelectorAll(".list-area .tile b, .list-area img[src='x']").length`), 0);
    assert.ok(await click(quen, ".list-area .tile button.main"));

    await waitFor(async () => (await text(quen, ".np-bar .title")).includes(NAME), { timeout: 30000, what: "the now-playing bar" });
    await waitFor(
      async () => (await quen.invoke("mpv_get", { name: "time-pos" })).ok > 1,
      { timeout: 30000, what: "the stream to play" },
    );
    await quen.screenshot("radio-playing");

    assert.ok(await click(quen, ".radio-panel button.rec"));
    await waitFor(async () => (await quen.invoke("record_status")).ok?.recording === true, { timeout: 15000, what: "the recording to start" });
    await new Promise((resolve) => setTimeout(resolve, 3000));
    await waitFor(() => click(quen, ".radio-panel button.rec.on"), { what: "the record button to stop" });
    await waitFor(async () => (await quen.invoke("record_status")).ok?.recording === false, { timeout: 15000, what: "the recording to stop" });

    assert.ok(await click(quen, "#radio-tab-rec"));
    await waitFor(async () => (await text(quen, ".list-area .rows .row .name")).length === 1, { timeout: 15000, what: "the recording in the list" });
    const list = (await quen.invoke("recordings_list")).ok;
    assert.equal(list.length, 1, JSON.stringify(list));
    assert.ok(existsSync(list[0].path) && statSync(list[0].path).size > 0, list[0].path);
    assert.ok(list[0].path.includes("Quen 녹음"), list[0].path);
    await quen.screenshot("radio-recorded");
  } finally {
    await quen.close();
  }
});

// libmpv starts its stream-record file anew when it reopens a dropped connection, so what was
// recorded must come from the cache.
test("a station going off the air while recording keeps what was recorded", async () => {
  const own = mkdtempSync(join(tmpdir(), "quen-e2e-radio-off-air-"));
  const quen = await Quen.start({
    args: ["--view", "radio"],
    env: {
      HOME: own,
      XDG_MUSIC_DIR: join(own, "Music"),
      QUEN_KBOX_ORIGIN: "",
      QUEN_RADIO_BROWSER: `${origin}/json`,
    },
  });
  try {
    await quen.loaded();
    await waitFor(async () => (await text(quen, ".list-area .tile .name")).includes(NAME), { timeout: 30000, what: "the station tile" });
    assert.ok(await click(quen, ".list-area .tile button.main"));
    await waitFor(
      async () => (await quen.invoke("mpv_get", { name: "time-pos" })).ok > 1,
      { timeout: 30000, what: "the stream to play" },
    );
    assert.ok(await click(quen, ".radio-panel button.rec"));
    await waitFor(async () => (await quen.invoke("record_status")).ok?.recording === true, { timeout: 15000, what: "the recording to start" });
    await new Promise((resolve) => setTimeout(resolve, 3000));
    offAir = true;
    for (const res of answers) res.destroy();
    await waitFor(async () => (await quen.invoke("record_status")).ok?.recording === false, {
      timeout: 60000,
      what: "the recording to end with the stream",
    });
    // The stop goes on writing the file after the recorder went idle.
    let list = [];
    await waitFor(async () => (list = (await quen.invoke("recordings_list")).ok ?? []).length > 0 || quen.log().includes("was empty; removed"), {
      timeout: 30000,
      what: "the stop to finish",
    });
    await quen.screenshot("radio-off-air");
    assert.equal(list.length, 1, JSON.stringify(list));
    assert.ok(statSync(list[0].path).size > 16_000, `${list[0].path}: ${statSync(list[0].path).size} bytes`);
    assert.ok(await click(quen, "#radio-tab-rec"));
    await waitFor(async () => (await text(quen, ".list-area .rows .row .name")).length === 1, { timeout: 15000, what: "the recording in the list" });
  } finally {
    offAir = false;
    await quen.close();
    rmSync(own, { recursive: true, force: true });
  }
});
