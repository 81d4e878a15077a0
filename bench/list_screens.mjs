#!/usr/bin/env node
// The list screens at a small and a large size in the real window, each from stored files in a
// data folder of its own:
// - the videos screen over a watch history of 100 and 10,000 entries;
// - the podcast screen on a show of 50 and 5,000 stored episodes;
// - 11 and 201 subscriptions refreshed at once from a loopback feed server;
// - a playlist of 100 and 10,000 songs on its page, and its search as typed.
// For each: from the screen asked for to its list on screen (first and coming back), the scroll
// in frames a second and the longest frame, the web process's resident memory, and the floor: a
// bare list of as many rows scrolled in the same web view. The large/small ratios are printed
// beside the ratio of the sizes. Timed inside the page with performance.now() and
// requestAnimationFrame; printed, never judged.
// Usage: node bench/list_screens.mjs --quen <path to quen> [--runs N]
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { serveLoopback } from "../tests/e2e/lib/loopback.mjs";
import { quenRuns } from "./lib/cli.mjs";
import { installBench, LONG_FRAME_MS, pageRun, SEARCH_KEYS, songPath } from "./lib/page.mjs";
import { programMemory, rssKb } from "./lib/processes.mjs";
import { fixed, medianMax as ms } from "./lib/stats.mjs";
import { inPrivateDisplay, withProgram } from "./lib/window.mjs";

const SCROLL_MS = 3000;
const SCROLL_STEP_PX = 40;
// The page loads the screens' code one at a time after start: long enough for all of them, so
// that no size pays for it.
const PRELOAD_WAIT_MS = 4000;
// Items in each loopback feed: a refresh's work is then the number of shows.
const FEED_ITEMS = 20;
// A stored show whose feed is on a closed port: its first opening's refresh fails at once and
// the stored episodes stay as they are (a fetched feed keeps only its newest few hundred).
const CLOSED_FEED = "http://127.0.0.1:9/show.xml";
// The podcast directories the screens may ask, on a closed loopback port: never the real ones.
const OFFLINE_DIRECTORIES = { QUEN_KBOX_ORIGIN: "http://127.0.0.1:9", QUEN_ITUNES_SEARCH: "http://127.0.0.1:9" };
const DAY_MS = 86_400_000;
const NOW = Date.now();

// The key the history gives an address (FNV-1a, 64 bits, as 16 hex digits).
function historyKey(text) {
  let hash = 0xcbf29ce484222325n;
  for (const byte of Buffer.from(text, "utf8")) hash = BigInt.asUintN(64, (hash ^ BigInt(byte)) * 0x100000001b3n);
  return hash.toString(16).padStart(16, "0");
}

const writeJson = (path, value) => writeFileSync(path, JSON.stringify(value, null, 2));

function seedHistory(data, count) {
  const items = Array.from({ length: count }, (_, i) => {
    const url = `/media/videos/시리즈 ${Math.floor(i / 24)}/에피소드 ${i}.mkv`;
    return { id: historyKey(url), url, title: `에피소드 ${i}`, kind: "video", position: 300 + (i % 900), duration: 1500, updatedAt: NOW - i * 60_000 };
  });
  writeJson(join(data, "history.json"), { items });
}

const episodes = (count, prefix) =>
  Array.from({ length: count }, (_, i) => ({
    id: `${prefix}-${i}`, title: `에피소드 ${count - i}`, description: `<p>이번 회차 ${i}의 이야기</p>`,
    pubDate: NOW - i * DAY_MS, duration: 1800 + (i % 1800), audioUrl: `http://127.0.0.1:9/audio/${prefix}-${i}.mp3`,
  }));

const show = (feedUrl, title, list, lastRefreshed) => ({
  feedUrl, title, author: "진행자", description: "매주 나오는 방송", speed: 1, skipSilence: false, lastRefreshed,
  lastListed: lastRefreshed, autoDownload: 0, cleanupDays: 0, notify: false, episodes: list,
});

const seedPodcasts = (data, shows) => writeJson(join(data, "podcasts.json"), { shows, states: {} });

function seedPlaylist(data, count, music) {
  mkdirSync(join(data, "music"), { recursive: true });
  const paths = Array.from({ length: count }, (_, i) => songPath(i, music));
  writeJson(join(data, "music", "playlists.json"), {
    version: 1, playlists: [{ id: "big", name: "긴 재생목록", created: NOW, updated: NOW, paths }], plays: {},
  });
}

function rss(title, origin) {
  const items = Array.from({ length: FEED_ITEMS }, (_, i) =>
    `<item><title>${title} ${i}</title><guid>${title}-${i}</guid><pubDate>${new Date(NOW - i * DAY_MS).toUTCString()}</pubDate>` +
    `<itunes:duration>30:00</itunes:duration><enclosure url="${origin}/audio/${i}.mp3" type="audio/mpeg"/></item>`).join("");
  return `<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd">` +
    `<channel><title>${title}</title><itunes:author>진행자</itunes:author><description>loopback</description>${items}</channel></rss>`;
}

// The feeds of the subscriptions, counting what it serves.
async function feedServer() {
  let served = 0;
  const server = await serveLoopback((req, res) => {
    const match = /^\/feed\/(\d+)\.xml$/.exec(new URL(req.url, "http://127.0.0.1").pathname);
    if (!match) {
      res.writeHead(404).end();
      return;
    }
    served += 1;
    res.writeHead(200, { "content-type": "application/rss+xml" }).end(rss(`방송 ${match[1]}`, server.origin));
  });
  return Object.assign(server, { served: () => served });
}

// From the screen asked for to `ready`, at its first visit and coming back from home, and the
// box that holds `row` scrolled.
const SHOW_AND_SCROLL = `
  const visit = async () => {
    const start = performance.now();
    go();
    return b.shown(start, ready);
  };
  const first = await visit();
  await b.idle(800);
  q.nav.go("home");
  await b.idle(500);
  const back = await visit();
  await b.idle(500);
  const scroll = await b.scroll(b.scroller(document.querySelector(row)), ${SCROLL_MS}, ${SCROLL_STEP_PX});
  return { first, back, scroll, rows: document.querySelectorAll(row).length, nodes: document.getElementById("app").querySelectorAll("*").length };`;

const screen = (session, what, setup, ...args) => pageRun(session, what, `${setup}\n${SHOW_AND_SCROLL}`, ...args);

const SCREENS = [
  {
    name: "history",
    sizes: [100, 10_000],
    seed: (data, count) => seedHistory(data, count),
    measure: (session) =>
      screen(session, "the videos screen", `
        const go = () => q.nav.go("videos");
        const ready = () => document.querySelector(".videos .recent");
        const row = ".videos .recent > *";`),
  },
  {
    name: "podcast_episodes",
    sizes: [50, 5_000],
    seed: (data, count) => seedPodcasts(data, [show(CLOSED_FEED, "긴 방송", episodes(count, "e"), NOW)]),
    measure: (session) =>
      screen(session, "the podcast screen", `
        const go = () => q.nav.go("podcast");
        const ready = () => document.querySelector(".podcast table.episodes tbody tr");
        const row = ".podcast table.episodes tbody tr";`),
  },
  {
    name: "subscriptions",
    sizes: [11, 201],
    feeds: true,
    seed: (data, count, { origin }) =>
      seedPodcasts(data, Array.from({ length: count }, (_, i) => show(`${origin}/feed/${i}.xml`, `방송 ${i}`, episodes(3, `s${i}`), 0))),
    measure: async (session, count, { quen, feeds }) => {
      const shown = await screen(session, "the subscriptions", `
        const [count] = args;
        const go = () => q.nav.go("podcast");
        // The list draws only the shows near its view; each row tells the list's size.
        const ready = () => document.querySelector(\`.podcast .show-list li[aria-setsize="\${count}"] .show-row\`);
        const row = ".podcast .show-row";`, count);
      // The screen's first opening refreshes every show; then one refresh more, timed alone.
      await waitFor(() => feeds.served() >= count, { timeout: 60000, what: "the first refresh" });
      const before = feeds.served();
      const start = performance.now();
      const { ok: list, error } = await quen.invoke("podcast_refresh");
      const refresh = performance.now() - start;
      const fetched = feeds.served() - before;
      if (!Array.isArray(list) || list.length !== count) throw new Error(`the refresh answered ${error ?? list?.length}`);
      return { ...shown, refresh, fetched };
    },
  },
  {
    name: "playlist",
    sizes: [100, 10_000],
    seed: (data, count, { music }) => seedPlaylist(data, count, music),
    measure: async (session, count, { music }) => ({
      ...(await screen(session, "the playlist page", `
        const [count, folder] = args;
        // The library loads at the music screen's first visit; the songs then stand in for a scan.
        q.nav.go("music");
        while (q.music.status !== "ready" || q.music.scanning) await b.idle(50);
        q.music.songs = b.songs(count, folder);
        q.nav.go("home");
        await b.idle(500);
        const go = () => { q.nav.go("music"); q.musicUi.openPlaylist("big"); };
        const ready = () => document.querySelector(".music .row");
        const row = ".music .row";`, count, music)),
      search: await pageRun(session, "the playlist's search", `
        const [keys, longMs] = args;
        const input = document.querySelector(".music .page input[type=search]");
        return b.typeKeys(input, keys, ".music .page[data-query]", longMs);`, SEARCH_KEYS, LONG_FRAME_MS),
    }),
  },
];

// The floor in the same web view: a bare list of as many rows, built and scrolled.
const floor = (session, count) =>
  pageRun(session, `the floor of ${count}`, `
    const [count] = args;
    const start = performance.now();
    const bare = b.floor("rows", count);
    const shown = await b.shown(start, () => true);
    const scroll = await b.scroll(bare.box, ${SCROLL_MS}, ${SCROLL_STEP_PX});
    bare.done();
    await b.idle(300);
    return { shown, scroll };`, count);

async function measureSize(entry, count, context) {
  const settings = { language: "ko", musicFolders: [context.music] };
  return withProgram(`list-screens-${entry.name}`, settings, async (quen, { data }) => {
    const { session } = quen;
    await waitFor(() => session.execute("return !!(window.__quen && window.__quen.music && window.__quen.musicUi && window.__quen.hub)"), {
      timeout: 60000,
      what: "the page's later features",
    });
    await installBench(session);
    await new Promise((done) => setTimeout(done, PRELOAD_WAIT_MS));
    const r = await entry.measure(session, count, { ...context, quen });
    const memory = programMemory(data, rssKb);
    const bare = await floor(session, count);
    return { ...r, web: memory.web, program: memory.program, floor: bare };
  }, { seed: (data) => entry.seed(data, count, context), env: OFFLINE_DIRECTORIES });
}

const stepMs = (scroll) => 1000 / scroll.fps;

function print(run, entry, count, r) {
  if (r.search)
    console.log(
      `run=${run} ${entry.name}=${count} search key_to_second_frame_ms ${ms(r.search.second)} key_to_list_shown_ms ${ms(r.search.shown)} ` +
        `longest_frame_ms=${fixed(r.search.worst, 1)} frames_over_${LONG_FRAME_MS}ms=${r.search.long.length}`,
    );
  console.log(
    `run=${run} ${entry.name}=${count} show_ms=${fixed(r.first, 1)} back_ms=${fixed(r.back, 1)} rows_in_page=${r.rows} nodes_in_page=${r.nodes} ` +
      `scroll_fps=${fixed(r.scroll.fps, 1)} step_ms=${fixed(stepMs(r.scroll), 1)} longest_frame_ms=${fixed(r.scroll.worst, 1)} scroll_px=${r.scroll.height} ` +
      `web_rss_mb=${fixed(r.web, 0)} program_rss_mb=${fixed(r.program, 0)}` +
      (r.refresh === undefined ? "" : ` refresh_ms=${fixed(r.refresh, 1)} feeds_fetched=${r.fetched}`),
  );
  console.log(
    `run=${run} ${entry.name}=${count} floor_show_ms=${fixed(r.floor.shown, 1)} floor_fps=${fixed(r.floor.scroll.fps, 1)} ` +
      `floor_longest_ms=${fixed(r.floor.scroll.worst, 1)} fps_vs_floor=${fixed(r.scroll.fps / r.floor.scroll.fps, 2)}`,
  );
}

function printRatios(run, entry, small, large) {
  const [a, b] = entry.sizes;
  const ratio = (key) => fixed(key(large) / key(small), 2);
  console.log(
    `run=${run} ${entry.name} ${b}/${a} size=${fixed(b / a, 1)} show=${ratio((r) => r.first)} back=${ratio((r) => r.back)} ` +
      `step=${ratio((r) => stepMs(r.scroll))} web_rss=${ratio((r) => r.web)} program_rss=${ratio((r) => r.program)} ` +
      `nodes=${ratio((r) => r.nodes)}` + (small.refresh === undefined ? "" : ` refresh=${ratio((r) => r.refresh)}`),
  );
}

async function once(run, music) {
  for (const entry of SCREENS) {
    const feeds = entry.feeds ? await feedServer() : null;
    try {
      const results = [];
      for (const count of entry.sizes) {
        const r = await measureSize(entry, count, { music, feeds, origin: feeds?.origin });
        print(run, entry, count, r);
        results.push(r);
      }
      printRatios(run, entry, ...results);
    } finally {
      await feeds?.close();
    }
  }
}

async function main() {
  const { binary, runs } = quenRuns("list_screens.mjs", 2);
  await inPrivateDisplay(binary, "list-screens", async (media) => {
    const music = join(media, "Music");
    mkdirSync(music);
    for (let run = 1; run <= runs; run += 1) await once(run, music);
  });
}

await main();
