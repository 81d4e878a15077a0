// Podcasts through the page's bridge: subscribing, episode lists, previews, search, downloads
// with resume, marks and settings, refresh, clearing the storage, and a restart, against
// loopback stand-ins for the feeds, KBOX and iTunes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const KEY = "e2e-default-key-5b2d8e1f4a7c9b3d6e0f2a8c";
const AUDIO = Buffer.from(Array.from({ length: 6000 }, (_, i) => (i * 13) % 251));

function item(id, date, extra = "") {
  return `<item><title>Episode ${id}</title><guid>${id}</guid><pubDate>${date}</pubDate>
    <itunes:duration>1:02:03</itunes:duration>
    <description><![CDATA[<p>About <b>${id}</b></p>]]></description>
    <enclosure url="{AUDIO}/${id}.mp3"/>${extra}</item>`;
}

function rss(title, items) {
  return `<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel>
<title>${title}</title><itunes:author>Host</itunes:author><description>Show notes</description>
${items}</channel></rss>`;
}

let feeds;
let cut = true;
let extra = false;
const seen = [];

before(async () => {
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    seen.push({ path: url.pathname, search: url.search, range: req.headers.range });
    const origin = `http://127.0.0.1:${server.address().port}`;
    const send = (status, type, body, headers = {}) => {
      res.writeHead(status, { "content-type": type, ...headers });
      res.end(body);
    };
    if (url.pathname === "/show.xml") {
      const items =
        (extra ? item("c", "Fri, 05 Jan 2024 00:00:00 GMT") : "") +
        item("b", "Wed, 03 Jan 2024 00:00:00 GMT") +
        item("a", "Mon, 01 Jan 2024 00:00:00 GMT") +
        item("a", "Sun, 31 Dec 2023 00:00:00 GMT");
      return send(200, "application/rss+xml", rss("Loopback Show", items).replaceAll("{AUDIO}", `${origin}/audio`));
    }
    if (url.pathname === "/rdf.xml")
      return send(200, "application/xml", `<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/">
<channel><title>One Zero</title></channel>
<item><title>Only</title><enclosure url="https://cdn.test/only.mp3"/></item></rdf:RDF>`);
    if (url.pathname === "/big.xml") {
      let items = "";
      for (let i = 0; i < 400; i++)
        items += item(`e${i}`, `2020-01-01 00:${String(Math.floor(i / 60)).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}`);
      return send(200, "application/xml", rss("Big", items).replaceAll("{AUDIO}", "https://cdn.test"));
    }
    if (url.pathname.startsWith("/audio/")) {
      const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? "");
      const from = range ? Number(range[1]) : 0;
      if (from >= AUDIO.length)
        return send(416, "audio/mpeg", "", { "content-range": `bytes */${AUDIO.length}` });
      const headers = { "content-length": String(AUDIO.length - from) };
      if (range) headers["content-range"] = `bytes ${from}-${AUDIO.length - 1}/${AUDIO.length}`;
      res.writeHead(range ? 206 : 200, { "content-type": "audio/mpeg", ...headers });
      if (cut && !range) {
        cut = false;
        // The first 2,500 bytes reach the client, then the connection is cut.
        res.write(AUDIO.subarray(0, 2500), () => setTimeout(() => res.socket.destroy(), 200));
        return;
      }
      return res.end(AUDIO.subarray(from));
    }
    if (url.pathname === "/api/partner/v1/podcasts")
      return send(200, "application/json", JSON.stringify({
        podcasts: [{ id: "k1", name: "Loopback Radio Hour", author: "KBOX", episodes: 3 }],
      }));
    if (url.pathname === "/search")
      return send(200, "application/json", JSON.stringify({
        results: [
          { feedUrl: "https://feeds.test/1", collectionName: "Loopback Radio Hour" },
          { feedUrl: "https://feeds.test/2", collectionName: "Another Radio Show", artistName: "A" },
          { feedUrl: "https://feeds.test/2", collectionName: "Twice" },
        ],
      }));
    send(404, "text/plain", "");
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  feeds = { server, origin: `http://127.0.0.1:${server.address().port}` };
});

const home = mkdtempSync(join(tmpdir(), "quen-e2e-podcasts-home-"));
after(async () => {
  await new Promise((resolve) => feeds?.server.close(resolve));
  rmSync(home, { recursive: true, force: true });
});

async function started() {
  const quen = await Quen.start({
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_CACHE_HOME: join(home, ".cache"),
      XDG_DATA_HOME: join(home, ".local", "share"),
      XDG_STATE_HOME: join(home, ".local", "state"),
      QUEN_DATA_DIR: join(home, "data"),
      QUEN_KBOX_ORIGIN: feeds.origin,
      QUEN_KBOX_DEFAULT_KEY: KEY,
      QUEN_ITUNES_SEARCH: feeds.origin,
    },
  });
  await quen.loaded();
  const language = await quen.invoke("settings_set", { patch: { language: "en" } });
  assert.ok(language.ok, JSON.stringify(language));
  return quen;
}

// Closing the window from the page takes the program's own exit path, which flushes the
// documents; the flushed podcasts.json is then read back.
async function closeWindow(quen, check) {
  const file = join(home, "data", "podcasts.json");
  try {
    await quen.session
      .execute("setTimeout(() => window.__QUEN__.window.close(), 200); return 1;")
      .catch(() => {});
    await waitFor(
      () => {
        try {
          return check(JSON.parse(readFileSync(file, "utf8")));
        } catch {
          return false;
        }
      },
      { what: "podcasts.json after the exit flush" },
    );
  } finally {
    await quen.driver.stop();
    rmSync(quen.dataDir, { recursive: true, force: true });
  }
}

// The page's listener for "podcast-download", installed through the bridge.
async function listenDownloads(quen) {
  await quen.session.execute(
    "window.__podcastEvents = []; window.__QUEN__.listen('podcast-download', (e) => " +
      "window.__podcastEvents.push(e.payload))",
  );
  return async (predicate, what) => {
    for (let i = 0; i < 300; i++) {
      const events = await quen.session.execute("return window.__podcastEvents");
      if (predicate(events)) return events;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.fail(`no ${what} event in 30 s`);
  };
}

test("subscribe, list, preview and search, then find the show again after a restart", async () => {
  const url = `${feeds.origin}/show.xml`;
  let quen = await started();
  try {
    const show = await quen.invoke("podcast_subscribe", { feedUrl: `  ${url} \n` });
    assert.equal(show.ok?.feedUrl, url, JSON.stringify(show));
    assert.equal(show.ok.title, "Loopback Show");
    assert.equal(show.ok.author, "Host");
    assert.equal(show.ok.downloadCount, 0);
    const list = await quen.invoke("podcast_list");
    assert.deepEqual(list.ok?.map((s) => s.feedUrl), [url]);

    const episodes = await quen.invoke("podcast_episodes", { feedUrl: url });
    assert.deepEqual(episodes.ok?.map((e) => [e.id, e.pubDate, e.duration, e.description]), [
      ["b", Date.UTC(2024, 0, 3), 3723, "About b"],
      ["a", Date.UTC(2024, 0, 1), 3723, "About a"],
    ]);

    const rdf = await quen.invoke("podcast_episodes", { feedUrl: `${feeds.origin}/rdf.xml` });
    assert.deepEqual(rdf.ok?.map((e) => e.title), ["Only"]);
    const big = await quen.invoke("podcast_episodes", { feedUrl: `${feeds.origin}/big.xml` });
    assert.equal(big.ok?.length, 300);
    assert.equal((await quen.invoke("podcast_list")).ok.length, 1, "previews store nothing");

    const hits = await quen.invoke("podcast_search", { term: " radio " });
    assert.deepEqual(hits.ok?.map((h) => h.feedUrl), ["kbox://podcast/k1", "https://feeds.test/2"]);
    const asked = seen.find((s) => s.path === "/search");
    assert.equal(asked.search, "?media=podcast&limit=25&country=KR&term=radio");
  } finally {
    await closeWindow(quen, (saved) => saved.shows.length === 1 && saved.shows[0].feedUrl === url);
  }

  quen = await started();
  try {
    const list = await quen.invoke("podcast_list");
    assert.deepEqual(list.ok?.map((s) => s.title), ["Loopback Show"]);
  } finally {
    await quen.close();
  }
});

test("downloads resume, marks and settings stick, refresh finds new episodes, clearing removes all", async () => {
  const url = `${feeds.origin}/show.xml`;
  const quen = await started();
  try {
    const waitFor = await listenDownloads(quen);
    // The first attempt is cut mid-body; the second resumes with a range.
    assert.deepEqual(await quen.invoke("podcast_download", { feedUrl: url, episodeId: "b" }), { ok: null });
    await waitFor((es) => es.some((e) => e.state === "error"), "error");
    assert.deepEqual(await quen.invoke("podcast_download", { feedUrl: url, episodeId: "b" }), { ok: null });
    const events = await waitFor((es) => es.some((e) => e.state === "done"), "done");
    const done = events.find((e) => e.state === "done");
    assert.equal(done.received, AUDIO.length);
    assert.ok(events.some((e) => e.state === "progress"));
    assert.ok(seen.some((s) => s.path === "/audio/b.mp3" && s.range === "bytes=2500-"));
    assert.ok(readFileSync(done.localPath).equals(AUDIO), "the file matches the source");

    // A refused download still tells the page.
    await quen.invoke("podcast_download", { feedUrl: url, episodeId: "nope" });
    await waitFor((es) => es.some((e) => e.episodeId === "nope" && e.error === "Episode not found"), "refusal");

    assert.deepEqual(
      await quen.invoke("podcast_mark_episode", { feedUrl: url, episodeId: "a", patch: { position: 42.5 } }),
      { ok: null },
    );
    const updated = await quen.invoke("podcast_update", { feedUrl: url, patch: { speed: 10, cleanupDays: 18 } });
    assert.equal(updated.ok?.speed, 4);
    assert.equal(updated.ok.cleanupDays, 7);
    const listed = await quen.invoke("podcast_episodes", { feedUrl: url });
    assert.equal(listed.ok.find((e) => e.id === "a").position, 42.5);
    assert.equal(listed.ok.find((e) => e.id === "b").localPath, done.localPath);

    extra = true;
    const refreshed = await quen.invoke("podcast_refresh");
    assert.equal(refreshed.ok?.[0].feedUrl, url, JSON.stringify(refreshed));
    const after = await quen.invoke("podcast_episodes", { feedUrl: url });
    assert.deepEqual(after.ok.map((e) => e.id), ["c", "b", "a"]);

    assert.deepEqual(await quen.invoke("podcast_download_delete", { feedUrl: url, episodeId: "b" }), { ok: null });
    await waitFor((es) => es.some((e) => e.state === "deleted" && e.episodeId === "b"), "deleted");
    assert.ok(!existsSync(done.localPath));

    const cleared = await quen.invoke("storage_clear", { kind: "podcasts" });
    assert.ok(!("error" in cleared), JSON.stringify(cleared));
    assert.ok(!existsSync(join(home, "data", "podcasts")), "no download folder is left");
  } finally {
    await closeWindow(
      quen,
      (saved) => saved.shows[0]?.speed === 4 && saved.states[url]?.a?.position === 42.5,
    );
  }
});
