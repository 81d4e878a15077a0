#!/usr/bin/env node
// What an input from outside makes the program build, against loopback servers and generated
// files, on the Release build through its bridge (printed, never asserted):
//   sami       a SAMI of 1,500 classes beside a video: the program's peak RSS, the files split
//              into cache/subs and the engine's subtitle tracks;
//   subsearch  a subtitle search whose Gestdown provider sends a 3.9 MB show name: the answer's
//              size on the page and the program's RSS growth;
//   lists      lists opened in the player (a local list naming itself, a local list of a million
//              entries, a remote list naming itself, two remote lists naming each other): the
//              slowest bridge round trip over the seconds after the open, the engine's list
//              length, whether the song plays, the requests for the remote list and the events
//              the page got;
//   import     the music library's import of the million-entry list: the page's longest stall
//              and the message it shows;
//   downloads  an endless enclosure declaring 1 MiB, and one declaring nothing on a 64 MiB
//              tmpfs (needs root for the mount): bytes written and the error the page is told.
// A run of an old build that grows without end is stopped at a ceiling, and says so.
// Usage: node bench/input_budgets.mjs --quen <path to quen> [--only sami,lists,...] [--seconds N]
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import { createServer } from "node:http";
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { Quen } from "../tests/e2e/lib/quen.mjs";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { executable } from "./lib/cli.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { benchFolder, dataFolder, makeClip } from "./lib/fixtures.mjs";
import { fixed, loadLine } from "./lib/stats.mjs";

const ALL = ["sami", "subsearch", "lists", "import", "downloads"];
// An old build is stopped past these, before it takes the machine down.
const RSS_CEILING_MB = 3000;
const SERVED_CEILING = 512 * 1024 * 1024;
const ASK_EVERY_MS = 250;
const MIB = 1024 * 1024;

function options() {
  const usage = "input_budgets.mjs --quen <path to quen> [--only a,b] [--seconds N]";
  const { values } = parseArgs({
    options: { quen: { type: "string" }, only: { type: "string" }, seconds: { type: "string" } },
  });
  const only = values.only ? values.only.split(",") : ALL;
  return { binary: executable(values.quen, usage), only, seconds: Math.max(5, Number(values.seconds ?? 10)) };
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function rssMb(pid) {
  try {
    const m = /^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

// Samples a process's RSS until stopped: { peak, stop() }.
function sampleRss(pid, every = 200) {
  const seen = { peak: rssMb(pid), start: rssMb(pid) };
  const timer = setInterval(() => (seen.peak = Math.max(seen.peak, rssMb(pid))), every);
  seen.stop = () => clearInterval(timer);
  return seen;
}

async function serve(handler) {
  const server = createServer(handler);
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// The slowest of the player's answers through the bridge (a property read, which waits for the
// engine), asked every ASK_EVERY_MS for `ms`.
async function slowestPlayerAnswer(quen, ms) {
  let slowest = 0;
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const start = performance.now();
    await quen.session.executeAsync(
      "const done = arguments[0]; window.__QUEN__.invoke('mpv_get', { name: 'pause' }).then(() => done(1), () => done(0))",
    );
    slowest = Math.max(slowest, performance.now() - start);
    await pause(ASK_EVERY_MS);
  }
  return slowest;
}

async function withQuen(name, { args = [], env = {}, prepare } = {}, body) {
  const dir = benchFolder(`budgets-${name}`);
  const data = dataFolder(dir);
  const cleanup = (await prepare?.(dir, data)) ?? (() => {});
  let quen;
  try {
    quen = await Quen.start({ args, env: { QUEN_DATA_DIR: data, ...env } });
    await quen.loaded();
    return await body(quen, { dir, data, pid: quen.programPid() });
  } finally {
    await quen?.close();
    cleanup();
    rmSync(dir, { recursive: true, force: true });
  }
}

// ---- SAMI ----

function sami(classes) {
  const styles = Array.from({ length: classes }, (_, i) => `.C${i} { Name: Lang${i}; lang: x-${i}; }`);
  const cues = Array.from({ length: classes }, (_, i) => `<SYNC Start=${i * 10}><P Class=C${i}>Line ${i}</P>`);
  return `<SAMI><HEAD><STYLE TYPE="text/css"><!--\nP { font-size: 20pt; }\n${styles.join("\n")}\n--></STYLE></HEAD>\n<BODY>\n${cues.join("\n")}\n</BODY></SAMI>\n`;
}

function countFiles(folder) {
  try {
    return readdirSync(folder).length;
  } catch {
    return 0;
  }
}

async function samiRun(seconds) {
  const dir = benchFolder("budgets-media");
  const video = makeClip(join(dir, "film.mkv"), { seconds: 120 });
  writeFileSync(join(dir, "film.smi"), sami(1500));
  try {
    await withQuen("sami", { args: [video] }, async (quen, { data, pid }) => {
      const rss = sampleRss(pid);
      const end = Date.now() + Math.max(30, seconds * 3) * 1000;
      let stopped = "";
      while (Date.now() < end) {
        await pause(500);
        if (rss.peak > RSS_CEILING_MB) {
          stopped = ` stopped_over_ceiling_mb=${RSS_CEILING_MB}`;
          break;
        }
      }
      rss.stop();
      const tracks = stopped
        ? "?"
        : await quen.session.execute(
            "const p = window.__quen?.player; return (p?.tracks ?? []).filter((t) => t.type === 'sub').length",
          );
      const files = countFiles(join(data, "cache", "subs"));
      console.log(
        `sami_1500_classes rss_peak_mb=${fixed(rss.peak, 0)} split_files=${files} sub_tracks=${tracks}${stopped} ${loadLine()}`,
      );
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// ---- subtitle search ----

async function subsearchRun() {
  const showName = "S".repeat(3_900_000);
  const results = Array.from({ length: 40 }, (_, i) => ({
    subtitleId: `g${i}`,
    version: `WEB-${i}`,
    downloadUri: `/subtitles/download/g${i}`,
    downloadCount: i,
  }));
  const gestdown = await serve((req, res) => {
    const json = (body) => {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (req.url.startsWith("/shows/search/")) return json({ shows: [{ id: "sid", name: showName }] });
    if (req.url.startsWith("/subtitles/get/sid/")) return json({ matchingSubtitles: results });
    res.writeHead(404).end();
  });
  const dir = benchFolder("budgets-subsearch-media");
  const media = join(dir, "Show.Name.S01E02.mkv");
  writeFileSync(media, Buffer.alloc(256 * 1024));
  try {
    const env = {
      QUEN_GESTDOWN_API: gestdown.origin,
      QUEN_OPENSUBTITLES_LEGACY: "http://127.0.0.1:9/search/",
      QUEN_OPENSUBTITLES_API: "http://127.0.0.1:9/api/v1",
    };
    await withQuen("subsearch", { env }, async (quen, { pid }) => {
      await quen.invoke("settings_set", { patch: { language: "en" } });
      for (const langs of [["ko"], ["ko", "en", "ja"]]) {
        const rss = sampleRss(pid, 100);
        const start = performance.now();
        const answer = await quen.session.executeAsync(
          `const done = arguments[arguments.length - 1];
           window.__QUEN__.invoke("subsearch_search", { media: arguments[0], query: "Show Name S01E02", langs: arguments[1] })
             .then((r) => done({ bytes: JSON.stringify(r).length, results: r.length }), (e) => done({ error: String(e) }));`,
          media,
          langs,
        );
        const ms = performance.now() - start;
        await pause(1000);
        rss.stop();
        console.log(
          `subsearch_long_show_name langs=${langs.length} answer_bytes=${answer.bytes ?? "?"} results=${answer.results ?? "?"} ` +
            `${answer.error ? `error=${JSON.stringify(answer.error)} ` : ""}answer_ms=${fixed(ms, 0)} ` +
            `rss_growth_mb=${fixed(rss.peak - rss.start, 0)} ${loadLine()}`,
        );
      }
    });
  } finally {
    gestdown.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

// ---- lists in the player ----

function millionList(song) {
  const lines = [song];
  for (let i = 0; i < 1_000_000; i++) lines.push(`m${i}.mp3`);
  return `${lines.join("\n")}\n`;
}

async function listsRun(seconds) {
  const dir = benchFolder("budgets-lists");
  const song = join(dir, "song.mp3");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=120", "-c:a", "libmp3lame", song]);
  writeFileSync(join(dir, "self.m3u"), `self.m3u\n${song}\n`);
  writeFileSync(join(dir, "million.m3u"), millionList(song));
  const songBytes = readFileSync(song);
  const hits = new Map();
  const remote = await serve((req, res) => {
    hits.set(req.url, (hits.get(req.url) ?? 0) + 1);
    const origin = `http://127.0.0.1:${remote.server.address().port}`;
    const list = (text) => {
      res.writeHead(200, { "content-type": "audio/x-mpegurl" });
      res.end(text);
    };
    if (req.url === "/self.m3u") return list(`#EXTM3U\n${origin}/self.m3u\n${origin}/song.mp3\n`);
    if (req.url === "/a.m3u") return list(`#EXTM3U\n${origin}/b.m3u\n`);
    if (req.url === "/b.m3u") return list(`#EXTM3U\n${origin}/a.m3u\n${origin}/song.mp3\n`);
    if (req.url === "/song.mp3") {
      res.writeHead(200, { "content-type": "audio/mpeg", "content-length": songBytes.length });
      return res.end(songBytes);
    }
    res.writeHead(404).end();
  });
  const cases = [
    { name: "local_self", target: join(dir, "self.m3u"), list: null },
    { name: "local_million", target: join(dir, "million.m3u"), list: null },
    { name: "remote_self", target: `${remote.origin}/self.m3u`, list: "/self.m3u" },
    { name: "remote_pair", target: `${remote.origin}/a.m3u`, list: "/a.m3u" },
  ];
  try {
    for (const c of cases)
      await withQuen(`lists-${c.name}`, {}, async (quen) => {
        hits.clear();
        await quen.session.execute(
          "window.__benchEvents = 0; window.__benchCuts = 0; window.__QUEN__.listen('mpv-event', (e) => " +
            "{ window.__benchEvents += 1; if (e.payload?.type === 'list-cut') window.__benchCuts += 1; }); return 1",
        );
        const opened = performance.now();
        const answer = await quen.invoke("mpv_command", { args: ["loadfile", c.target, "replace"] });
        const loadMs = performance.now() - opened;
        const slowest = await slowestPlayerAnswer(quen, seconds * 1000);
        const get = async (name) => (await quen.invoke("mpv_get", { name })).ok;
        const count = await get("playlist-count");
        const path = String((await get("path")) ?? "");
        const events = await quen.session.execute("return [window.__benchEvents, window.__benchCuts]");
        await quen.invoke("mpv_command", { args: ["stop"] });
        console.log(
          `lists_${c.name} slowest_player_answer_ms=${fixed(slowest, 0)} load_answer_ms=${fixed(loadMs, 0)} ` +
            `${answer.error ? `load_error=${JSON.stringify(answer.error)} ` : ""}` +
            `cut_said=${answer.ok?.list_cut === true || events[1] > 0} playlist_count=${count} song_plays=${path.endsWith("song.mp3")} ` +
            `page_events=${events[0]}${c.list ? ` list_requests=${hits.get(c.list) ?? 0}` : ""} over_s=${seconds} ${loadLine()}`,
        );
      });
  } finally {
    remote.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

// ---- the music library's import ----

async function importRun() {
  const dir = benchFolder("budgets-import");
  const song = join(dir, "song.mp3");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=5", "-c:a", "libmp3lame", song]);
  const list = join(dir, "million.m3u");
  writeFileSync(list, millionList(song));
  try {
    await withQuen("import", {}, async (quen) => {
      await waitFor(async () => (await quen.session.execute("return !!window.__quen?.playlists")) === true, {
        what: "the playlists store",
        timeout: 60000,
      });
      const outcome = await quen.session.executeAsync(
        `const done = arguments[arguments.length - 1];
         const store = window.__quen.playlists;
         store.deps.openDialog = async () => arguments[0];
         let last = performance.now(), stall = 0;
         const tick = setInterval(() => { const now = performance.now(); stall = Math.max(stall, now - last); last = now; }, 20);
         const start = performance.now();
         store.importFile().then(() => {
           clearInterval(tick);
           const toasts = [...document.querySelectorAll(".toast")].map((t) => t.textContent.trim());
           const made = store.lists.at(-1);
           done({ ms: performance.now() - start, stall, toast: toasts.at(-1) ?? "", paths: made ? made.paths.length : 0 });
         });`,
        list,
      );
      console.log(
        `import_million_entries longest_stall_ms=${fixed(outcome.stall, 0)} import_ms=${fixed(outcome.ms, 0)} ` +
          `imported_paths=${outcome.paths} toast=${JSON.stringify(outcome.toast)} ${loadLine()}`,
      );
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// ---- episode downloads ----

function feed(origin) {
  return `<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>Endless</title>
<item><title>Declared</title><guid>declared</guid><enclosure url="${origin}/declared.mp3" length="${MIB}" type="audio/mpeg"/></item>
<item><title>Undeclared</title><guid>undeclared</guid><enclosure url="${origin}/undeclared.mp3" type="audio/mpeg"/></item>
</channel></rss>`;
}

// An endless body without a length (the head's length is left out), up to the ceiling.
function endless(res, served) {
  res.writeHead(200, { "content-type": "audio/mpeg" });
  const chunk = Buffer.alloc(256 * 1024, 7);
  const push = () => {
    while (served.bytes < SERVED_CEILING) {
      served.bytes += chunk.length;
      if (!res.write(chunk)) return void res.once("drain", push);
    }
    res.end();
  };
  res.on("error", () => {});
  push();
}

function folderBytes(folder) {
  let total = 0;
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else total += statSync(p).size;
    }
  };
  try {
    walk(folder);
  } catch {
    // gone
  }
  return total;
}

async function downloadsRun(seconds) {
  const served = { bytes: 0 };
  const server = await serve((req, res) => {
    if (req.url === "/feed.xml") {
      res.writeHead(200, { "content-type": "application/rss+xml" });
      return res.end(feed(`http://127.0.0.1:${server.server.address().port}`));
    }
    if (req.url === "/declared.mp3" || req.url === "/undeclared.mp3") return endless(res, served);
    res.writeHead(404).end();
  });
  const url = `${server.origin}/feed.xml`;
  const cases = [
    { id: "declared", tmpfs: false },
    { id: "undeclared", tmpfs: true },
  ];
  try {
    for (const c of cases) {
      served.bytes = 0;
      const prepare = (_dir, data) => {
        const folder = join(data, "podcasts");
        mkdirSync(folder, { recursive: true });
        if (!c.tmpfs) return () => {};
        execFileSync("mount", ["-t", "tmpfs", "-o", "size=64m", "tmpfs", folder]);
        return () => execFileSync("umount", ["-l", folder]);
      };
      await withQuen(`downloads-${c.id}`, { prepare }, async (quen, { data }) => {
        await quen.session.execute(
          "window.__benchDownloads = []; window.__QUEN__.listen('podcast-download', (e) => window.__benchDownloads.push(e.payload)); return 1",
        );
        const show = await quen.invoke("podcast_subscribe", { feedUrl: url });
        if (!show.ok) throw new Error(`subscribe: ${JSON.stringify(show)}`);
        const start = performance.now();
        await quen.invoke("podcast_download", { feedUrl: url, episodeId: c.id });
        let last = null;
        let peak = 0;
        const end = Date.now() + Math.max(30, seconds * 3) * 1000;
        while (Date.now() < end && served.bytes < SERVED_CEILING) {
          const events = await quen.session.execute("return window.__benchDownloads.filter((e) => e.state !== 'progress')");
          last = events.at(-1) ?? null;
          peak = Math.max(peak, folderBytes(join(data, "podcasts")));
          if (last && (last.state === "error" || last.state === "done")) break;
          await pause(200);
        }
        const ms = performance.now() - start;
        if (!last || (last.state !== "error" && last.state !== "done"))
          await quen.invoke("podcast_download_cancel", { feedUrl: url, episodeId: c.id });
        const written = folderBytes(join(data, "podcasts"));
        console.log(
          `download_endless_${c.id}${c.tmpfs ? "_on_64m_tmpfs" : ""} served_mib=${fixed(served.bytes / MIB, 1)} ` +
            `peak_on_disk_mib=${fixed(peak / MIB, 1)} left_on_disk_mib=${fixed(written / MIB, 1)} state=${last?.state ?? "still running"} ` +
            `error=${JSON.stringify(last?.error ?? null)} after_ms=${fixed(ms, 0)}` +
            `${served.bytes >= SERVED_CEILING ? " stopped_at_served_ceiling" : ""} ${loadLine()}`,
        );
      });
    }
  } finally {
    server.server.close();
  }
}

const { binary, only, seconds } = options();
const display = await privateDisplay();
const out = benchFolder("budgets-out");
Object.assign(process.env, display.env, { QUEN_E2E_BIN: binary, QUEN_E2E_OUT: out });
const runs = { sami: () => samiRun(seconds), subsearch: subsearchRun, lists: () => listsRun(seconds), import: importRun, downloads: () => downloadsRun(seconds) };
try {
  for (const name of only) {
    try {
      await runs[name]();
    } catch (error) {
      console.log(`${name} failed: ${error.message ?? error}`);
    }
  }
} finally {
  await display.stop();
  rmSync(out, { recursive: true, force: true });
}
