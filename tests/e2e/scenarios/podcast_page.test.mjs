// The podcast screen in the real window against a loopback directory and feed: the welcome
// search finds a show, subscribing shows it with its episodes, an episode plays and shows in
// the now-playing bar, and saving it for offline listening lands the file.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { serveLoopback } from "../lib/loopback.mjs";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const SHOW = "Loop Show <b>bold</b>";
const home = mkdtempSync(join(tmpdir(), "quen-e2e-podcast-page-"));
let server;
let origin;

const rss = (base) => `<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel>
<title>${SHOW.replaceAll("<", "&lt;")}</title><itunes:author>Host</itunes:author>
<description><![CDATA[<p>A show <script>alert(1)</script> made here</p>]]></description>
<item><title>Second episode</title><guid>ep2</guid><pubDate>Wed, 03 Jan 2024 00:00:00 GMT</pubDate>
<itunes:duration>0:20</itunes:duration><enclosure url="${base}/audio/ep2.mp3" type="audio/mpeg"/></item>
<item><title>First episode</title><guid>ep1</guid><pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate>
<itunes:duration>0:20</itunes:duration><enclosure url="${base}/audio/ep1.mp3" type="audio/mpeg"/></item>
</channel></rss>`;

before(async () => {
  const mp3 = join(home, "ep.mp3");
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=20", "-c:a", "libmp3lame", "-b:a", "64k", mp3]);
  const audio = readFileSync(mp3);
  server = await serveLoopback((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/search") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ results: [{ feedUrl: `${origin}/show.xml`, collectionName: SHOW, artistName: "Host" }] }));
    } else if (url.pathname === "/show.xml") {
      res.writeHead(200, { "content-type": "application/rss+xml" });
      res.end(rss(origin));
    } else if (url.pathname.startsWith("/audio/")) {
      res.writeHead(200, { "content-type": "audio/mpeg", "content-length": String(audio.length) });
      res.end(audio);
    } else res.writeHead(404).end();
  });
  origin = server.origin;
});

after(async () => {
  await server?.close();
  rmSync(home, { recursive: true, force: true });
});

const click = (quen, selector) =>
  quen.session.execute(
    `const el = [...document.querySelectorAll(arguments[0])].find((e) => !e.disabled);
     if (!el) return false; el.click(); return true;`,
    selector,
  );
const texts = (quen, selector) =>
  quen.session.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());`, selector);

test("a show found on the welcome search is subscribed, plays and is saved", async () => {
  const quen = await Quen.start({
    args: ["--view", "podcast"],
    env: { HOME: home, QUEN_KBOX_ORIGIN: "", QUEN_ITUNES_SEARCH: origin },
  });
  try {
    await quen.loaded();
    await waitFor(
      () => quen.session.execute(`const f = document.querySelector(".search input[type=search]"); if (!f) return false;
        f.value = "loop"; f.dispatchEvent(new Event("input", { bubbles: true })); return true;`),
      { timeout: 30000, what: "the welcome search" },
    );
    await waitFor(async () => (await texts(quen, ".search .entry-title")).includes(SHOW), { timeout: 15000, what: "the search result" });
    assert.ok(await click(quen, ".search .sub-btn"));
    // The feed's title comes from the backend's reader, which keeps text only.
    let title = "";
    await waitFor(async () => {
      title = (await quen.invoke("podcast_list")).ok?.[0]?.title ?? "";
      return title !== "" && (await texts(quen, ".detail h1")).includes(title);
    }, { timeout: 15000, what: "the subscribed show" });
    await waitFor(async () => (await texts(quen, "table .ep-title")).length === 2, { timeout: 15000, what: "the episodes" });
    assert.deepEqual(await texts(quen, "table .ep-title"), ["Second episode", "First episode"]);
    assert.equal(await quen.session.execute(`return document.querySelectorAll(".detail h1 *, .detail .desc *, .search .entry-title *").length`), 0);

    assert.ok(await click(quen, "table tr .playb"));
    await waitFor(async () => (await texts(quen, ".np-bar .title")).includes("Second episode"), { timeout: 20000, what: "the now-playing bar" });
    await waitFor(async () => (await quen.invoke("mpv_get", { name: "time-pos" })).ok > 0.5, { timeout: 20000, what: "the episode to play" });
    await quen.screenshot("podcast-playing");

    assert.ok(await click(quen, "table tr:nth-child(2) .dl"));
    const feedUrl = `${origin}/show.xml`;
    let saved = null;
    await waitFor(
      async () => {
        const list = (await quen.invoke("podcast_episodes", { feedUrl })).ok ?? [];
        saved = list.find((e) => e.id && e.title === "First episode" && e.localPath);
        return !!saved;
      },
      { timeout: 20000, what: "the episode to be saved" },
    );
    assert.ok(existsSync(saved.localPath), saved.localPath);
    await quen.screenshot("podcast-saved");
  } finally {
    await quen.close();
  }
});
