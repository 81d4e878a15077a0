// The tools' weekly check needs no engine: started with nothing to play, with yt-dlp installed
// and its version file a week old, the program asks for yt-dlp's latest release once the
// check's delay has passed, without loading the engine, and notes the check in yt-dlp.json.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { createServer } from "node:http";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Quen, makeDataDir } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const DELAY_MS = 20000; // the background check's wait after the start
const WEEK_MS = 7 * 24 * 3600 * 1000;
const RELEASE = "/repos/yt-dlp/yt-dlp/releases/latest";
const VERSION = "2025.01.01";
let server, origin, quen, dataDir;
const queries = []; // when each release query came, ms since the epoch

before(async () => {
  server = createServer((req, res) => {
    if (new URL(req.url, "http://127.0.0.1").pathname !== RELEASE) return res.writeHead(404).end();
    queries.push(Date.now());
    // The installed version: the check only notes the time.
    const asset = (name) => ({ name, browser_download_url: `${origin}/dl/${name}` });
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ tag_name: VERSION, assets: [asset("yt-dlp_linux"), asset("SHA2-256SUMS")] }));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  origin = `http://127.0.0.1:${server.address().port}`;

  dataDir = makeDataDir();
  const bin = join(dataDir, "bin");
  mkdirSync(bin);
  // Only their presence counts at the start; a fresh Deno keeps its own check out of the way.
  for (const name of ["yt-dlp", "deno"]) {
    writeFileSync(join(bin, name), "#!/bin/sh\nexit 1\n");
    chmodSync(join(bin, name), 0o755);
  }
  const now = Date.now();
  writeFileSync(join(bin, "yt-dlp.json"), JSON.stringify({ version: VERSION, checkedAt: now - WEEK_MS - 60000 }));
  writeFileSync(join(bin, "deno.json"), JSON.stringify({ version: "2.1.4", checkedAt: now }));
  quen = await Quen.start({
    dataDir,
    env: { QUEN_GITHUB_API: origin, QUEN_DOWNLOAD_PREFIXES: `${origin}/dl/` },
  });
  await quen.loaded();
});

after(async () => {
  await quen?.close();
  await new Promise((resolve) => server?.close(resolve));
});

test("started with nothing to play: the week-old yt-dlp is checked after its delay, and the engine stays unloaded", async () => {
  const startedAt = quen.requestedAt;
  await waitFor(() => queries.length > 0, {
    what: "yt-dlp's release query",
    timeout: DELAY_MS + 60000,
    interval: 250,
  });
  assert.ok(queries[0] - startedAt >= DELAY_MS - 1000, `asked ${queries[0] - startedAt} ms after the start`);
  assert.doesNotMatch(quen.log(), /mpv init \d+ ms/, "nothing asked for the engine, so it was not loaded");
  const meta = () => JSON.parse(readFileSync(join(dataDir, "bin", "yt-dlp.json"), "utf8"));
  await waitFor(() => meta().checkedAt >= queries[0] - 1000, { what: "the check noted in yt-dlp.json" });
  assert.equal(meta().version, VERSION);
  assert.equal(queries.length, 1);
});
