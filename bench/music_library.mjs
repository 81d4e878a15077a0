#!/usr/bin/env node
// music_library of a 50,000-song index through the bridge, against the page's own JSON.parse
// of the same answer's text. Both are timed inside the page with performance.now(); the
// first call (the index load) is left out.
// Usage: node bench/music_library.mjs --quen <path to quen> [--songs N] [--runs N]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { Quen } from "../tests/e2e/lib/quen.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { executable } from "./lib/cli.mjs";
import { fixed, summary } from "./lib/stats.mjs";

// Run in the page; the last argument finishes each script. The first call loads the index and
// keeps the answer's text for the parse; every later script times one call and one parse, so
// no single script outlasts the driver's time limit.
const FIRST = `
  const done = arguments[arguments.length - 1];
  window.__QUEN__.invoke("music_library", {}).then((first) => {
    window.__benchText = JSON.stringify(first);
    done({ songs: first.songs.length, bytes: window.__benchText.length });
  }, (error) => done({ error: String(error) }));`;
const TIMED = `
  const done = arguments[arguments.length - 1];
  (async () => {
    let start = performance.now();
    const answer = await window.__QUEN__.invoke("music_library", {});
    const bridge = performance.now() - start;
    start = performance.now();
    const parsed = JSON.parse(window.__benchText);
    const parse = performance.now() - start;
    if (answer.songs.length !== parsed.songs.length) throw new Error("songs differ");
    return { bridge, parse };
  })().then(done, (error) => done({ error: String(error) }));`;

// The same shape of songs as bench/music_bench.cpp's synthetic index.
function indexText(count) {
  const songs = [];
  for (let i = 0; i < count; i += 1) {
    songs.push({
      path: `/home/user/Music/Artist ${Math.floor(i / 200)}/Album ${Math.floor(i / 12)}/${String((i % 12) + 1).padStart(2, "0")} 노래 제목 ${i}.flac`,
      title: `노래 제목 ${i}`,
      artist: `Artist ${Math.floor(i / 200)}`,
      album: `Album ${Math.floor(i / 12)}`,
      albumArtist: `Artist ${Math.floor(i / 200)}`,
      track: (i % 12) + 1,
      disc: 0,
      year: 2000 + (i % 25),
      genre: "K-Pop",
      duration: 215.5 + (i % 60),
      size: 30_000_000 + i,
      modified: 1_700_000_000_000 + i,
      added: 1_700_000_100_000 + i,
      art: i % 3 ? (i * 7919).toString(16).padStart(16, "0") : null,
      lyrics: i % 5 === 0,
    });
  }
  return JSON.stringify({ version: 1, songs });
}

function options() {
  const { values } = parseArgs({
    options: {
      quen: { type: "string" },
      songs: { type: "string", default: "50000" },
      runs: { type: "string", default: "15" },
    },
  });
  const binary = executable(values.quen, "music_library.mjs --quen <path to quen> [--songs N] [--runs N]");
  return { binary, songs: Math.max(1, Number(values.songs)), runs: Math.max(1, Number(values.runs)) };
}

async function main() {
  const { binary, songs, runs } = options();
  const dataDir = mkdtempSync(join(tmpdir(), "quen-bench-music-"));
  mkdirSync(join(dataDir, "music"), { recursive: true });
  writeFileSync(join(dataDir, "music", "index.json"), indexText(songs));
  const display = await privateDisplay();
  Object.assign(process.env, display.env, { QUEN_E2E_BIN: binary });
  let quen;
  try {
    quen = await Quen.start({ env: { QUEN_DATA_DIR: dataDir } });
    await quen.loaded();
    const bridge = "return typeof window.__QUEN__?.invoke === 'function'";
    await waitFor(() => quen.session.execute(bridge), { what: "the bridge" });
    const first = await quen.session.executeAsync(FIRST);
    if (first.error) throw new Error(`music_library failed in the page: ${first.error}`);
    const result = { bridge: [], parse: [], ...first };
    for (let i = 0; i < runs; i += 1) {
      const one = await quen.session.executeAsync(TIMED);
      if (one.error) throw new Error(`music_library failed in the page: ${one.error}`);
      result.bridge.push(one.bridge);
      result.parse.push(one.parse);
    }
    const b = summary(result.bridge);
    const p = summary(result.parse);
    console.log(
      `music_library_bridge_ms median=${fixed(b.median)} p95=${fixed(b.p95)} ` +
        `songs=${result.songs} bytes=${result.bytes} runs=${runs}`,
    );
    console.log(`page_json_parse_ms median=${fixed(p.median)} p95=${fixed(p.p95)}`);
    console.log(`bridge/parse ratio=${fixed(b.median / p.median)} (goal <= 3)`);
  } finally {
    await quen?.close();
    await display.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
}

await main();
