// Subtitle search from the page's bridge in the real window, against loopback fakes of the
// three providers: the probe, one search that merges all three, and downloads that save a
// decoded subtitle beside the media the player has open (and only then) or refuse a hostile
// archive.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { gzipSync } from "node:zlib";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const KEY = "E2eSecretKey42";
const work = mkdtempSync(join(tmpdir(), "quen-e2e-subs-"));
const mediaDir = join(work, "media");
const media = join(mediaDir, "Show.Name.S01E02.1080p.mkv");
after(() => rmSync(work, { recursive: true, force: true }));

// A zip whose only entry climbs out of its folder and holds EUC-KR text.
const zip = execFileSync("/usr/bin/python3", [
  "-c",
  `import io, sys, zipfile
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr('../../evil.srt', '1\\n00:00:01,000 --> 00:00:02,000\\n안녕하세요\\n'.encode('euc-kr'))
sys.stdout.buffer.write(b.getvalue())`,
]);
const bomb = gzipSync(Buffer.alloc(20 << 20));

async function serve(handler) {
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => handler(req, res, body));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

function json(res, value, status = 200) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(value));
}

const seen = [];
let legacy, rest, gestdown;

before(async () => {
  execFileSync("mkdir", ["-p", mediaDir]);
  // A real video, which the player can open, larger than the movie hash's two blocks.
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i",
    "testsrc=size=320x240:rate=25:duration=10", "-c:v", "mpeg4", "-q:v", "2", media]);
  legacy = await serve((req, res) => {
    seen.push({ host: "legacy", url: req.url, headers: req.headers });
    const byHash = req.url.includes("moviehash-");
    json(res, req.url.endsWith("sublanguageid-kor")
      ? [{ IDSubtitle: "7", SubFileName: "Show.Name.S01E02.720p.srt", MovieName: "\"Show Name\"",
           ISO639: "ko", SubFormat: "srt", SubDownloadsCnt: "3", SeriesSeason: "1",
           SeriesEpisode: "2", MatchedBy: byHash ? "moviehash" : "fulltext",
           SubDownloadLink: "https://dl.example/7.gz" }]
      : []);
  });
  rest = await serve((req, res) => {
    seen.push({ host: "rest", url: req.url, headers: req.headers });
    if (req.url.startsWith("/api/v1/subtitles"))
      return json(res, { data: [{ id: "a", attributes: { language: "en", download_count: 1,
        files: [{ file_id: 42, file_name: "Show.Name.S01E02.WEB.srt" }],
        feature_details: { parent_title: "Show Name", season_number: 1, episode_number: 2 } } }] });
    json(res, {}, 404);
  });
  gestdown = await serve((req, res) => {
    seen.push({ host: "gestdown", url: req.url, headers: req.headers });
    if (req.url.startsWith("/shows/search/"))
      return json(res, { shows: [{ id: "sid", name: "Show Name" }] });
    if (req.url === "/subtitles/get/sid/1/2/ko")
      return json(res, { matchingSubtitles: [{ subtitleId: "g1", version: "WEB",
        downloadUri: "/subtitles/download/g1", downloadCount: 5 }] });
    if (req.url === "/subtitles/download/g1") {
      res.writeHead(200, { "content-type": "application/zip" });
      return res.end(zip);
    }
    if (req.url === "/subtitles/download/bomb") {
      res.writeHead(200, { "content-type": "application/gzip" });
      return res.end(bomb);
    }
    json(res, {}, 404);
  });
});

after(() => {
  for (const s of [legacy, rest, gestdown]) s?.server.close();
});

test("probe, search and download through the bridge against the three fakes", async () => {
  const quen = await Quen.start({
    env: {
      QUEN_OPENSUBTITLES_LEGACY: `${legacy.url}/search/`,
      QUEN_OPENSUBTITLES_API: `${rest.url}/api/v1`,
      QUEN_GESTDOWN_API: gestdown.url,
    },
  });
  try {
    await quen.loaded();
    const set = await quen.invoke("settings_set", {
      patch: { language: "en", opensubtitlesApiKey: KEY },
    });
    assert.ok(set.ok, JSON.stringify(set));

    const probe = await quen.invoke("subsearch_probe", { media: "Show.Name.S01E02.1080p.mkv" });
    assert.deepEqual(probe.ok, {
      query: "Show Name S01E02",
      parsed: { title: "Show Name", year: null, season: 1, episode: 2 },
      local: true,
    });

    const found = await quen.invoke("subsearch_search", {
      media, query: probe.ok.query, langs: ["ko", "en"],
    });
    assert.ok(Array.isArray(found.ok), JSON.stringify(found));
    const ids = found.ok.map((r) => r.id);
    assert.equal(ids[0], "os:7");
    assert.equal(found.ok[0].hashMatch, true);
    assert.deepEqual([...ids].sort(), ["gd:g1", "os:7", "oscom:a"]);
    assert.ok(found.ok.every((r) => ["ko", "en"].includes(r.lang)));
    assert.ok(seen.some((s) => s.host === "legacy" && s.url.includes("/moviehash-")));
    assert.ok(seen.some((s) => s.host === "rest" && s.headers["api-key"] === KEY));

    const chosen = found.ok.find((r) => r.id === "gd:g1");
    // Named by the page alone, the media's folder takes nothing: the subtitle goes into the
    // program's own folder.
    const elsewhere = await quen.invoke("subsearch_download", { media, result: chosen });
    assert.equal(dirname(elsewhere.ok?.path ?? ""), join(quen.dataDir, "subtitles"),
      JSON.stringify(elsewhere));
    assert.deepEqual(readdirSync(mediaDir), ["Show.Name.S01E02.1080p.mkv"]);

    // Once the player has it open, the subtitle goes beside it.
    await quen.session.execute(
      "window.__e2eLoaded = false; window.__QUEN__.listen('mpv-event', (e) => { " +
        "const p = e && e.payload !== undefined ? e.payload : e; " +
        "if (p.type === 'file-loaded') window.__e2eLoaded = true; }); return 1;",
    );
    assert.ok((await quen.invoke("mpv_command", { args: ["loadfile", media] })).ok);
    await waitFor(() => quen.session.execute("return window.__e2eLoaded;"), {
      what: "the media loaded in the player",
    });
    const saved = await quen.invoke("subsearch_download", { media, result: chosen });
    const target = join(mediaDir, "Show.Name.S01E02.1080p.ko.srt");
    assert.deepEqual(saved.ok, { path: target, lang: "ko", title: "Show Name S01E02 WEB" });
    assert.equal(readFileSync(target, "utf8"), "1\n00:00:01,000 --> 00:00:02,000\n안녕하세요\n");
    assert.equal(existsSync(join(work, "evil.srt")), false);
    assert.deepEqual(readdirSync(mediaDir).sort(), ["Show.Name.S01E02.1080p.ko.srt",
      "Show.Name.S01E02.1080p.mkv"]);

    const refused = await quen.invoke("subsearch_download", {
      media, result: { ...chosen, download: "/subtitles/download/bomb" },
    });
    assert.equal(refused.error, "Couldn't open the downloaded subtitle");
    assert.equal(quen.log().includes(KEY), false);
  } finally {
    await quen.close();
  }
});
