#!/usr/bin/env node
// Big collections in the real window, each beside its small size or its floor in the same run:
// - search-as-you-type on the music screen at 1,000 and 20,000 songs: from a keystroke to the
//   first and the second frame after it and to the frame that shows its answer, the frames
//   over 50 ms while typing and the longest the page's main thread was held meanwhile, and at
//   1,000 the same keys typed a second time;
// - the album and artist grids' scroll at 20,000 songs against the floor: the program's page set
//   aside and a plain page of as many tiles in the same web view and window, in frames a second
//   and the longest frame;
// - the bookmarks panel with 5,000 and 50 bookmarks: from the list to the panel drawn, and its
//   scroll against the floor;
// - the radio screen with 1,000 and 80 stations: from the screen asked for to its tiles drawn,
//   first and coming back.
// Timed inside the page with performance.now() and requestAnimationFrame, with the web process's
// resident memory after each size; printed, never judged.
// Usage: node bench/big_lists.mjs --quen <path to quen> [--runs N]
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { quenRuns } from "./lib/cli.mjs";
import { makeClip } from "./lib/fixtures.mjs";
import { programMemory, rssKb } from "./lib/processes.mjs";
import { fixed, median, medianMax as ms, summary } from "./lib/stats.mjs";
import { checked, inPage, LONG_FRAME_MS, onMusicScreen, pageRun, SEARCH_KEYS as KEYS } from "./lib/page.mjs";
import { inPrivateDisplay, withProgram } from "./lib/window.mjs";

const SCROLL_MS = 3000;
const SCROLL_STEP_PX = 40;

// The fixtures this benchmark adds to the page's helpers.
const FIXTURES = `
    stations(count) {
      return Array.from({ length: count }, (_, i) => ({
        id: "b" + i, name: "방송 " + i, streamUrl: "http://127.0.0.1:9/" + i, source: "kbox", frequency: String(88 + (i % 20)),
        genre: ["음악", "뉴스", "클래식"][i % 3], country: "KR", favicon: "", homepage: "", codec: "", bitrate: 0, now: "",
      }));
    },`;

async function search(session, count, folder) {
  return pageRun(
    session,
    `search at ${count}`,
    `const [count, folder, keys, LONG_FRAME_MS] = args;
     q.musicUi.setTab("songs");
     q.music.songs = b.songs(count, folder);
     await b.idle(500);
     const input = document.querySelector(".music input[type=search]");
     const beat = b.beat();
     const typed = await b.typeKeys(input, keys, ".music [data-query]", LONG_FRAME_MS);
     return { ...typed, held: beat.stop(), rows: document.querySelectorAll(".music .row").length };`,
    count,
    folder,
    KEYS,
    LONG_FRAME_MS,
  );
}

// A tile grid of the music screen scrolled, then a plain page of as many tiles: the floor.
async function gridScroll(session, tab) {
  return pageRun(
    session,
    `${tab} grid`,
    `const [tab] = args;
     q.musicUi.setTab(tab);
     await b.idle(800);
     const tiles = tab === "albums" ? q.music.lib.albums.length : q.music.lib.artists.length;
     const grid = await b.scroll(document.querySelector(".music .scroll"), ${SCROLL_MS}, ${SCROLL_STEP_PX});
     const floor = b.floor("tiles", tiles);
     await b.idle(300);
     const bare = await b.scroll(floor.box, ${SCROLL_MS}, ${SCROLL_STEP_PX});
     floor.done();
     await b.idle(300);
     return { grid, floor: bare, tiles };`,
    tab,
  );
}

async function bookmarks(session, count) {
  return pageRun(
    session,
    `bookmarks ${count}`,
    `const [count] = args;
     const marks = (await q.marks()).bookmarks;
     const ui = await q.playerUi();
     const span = Math.max(1, q.player.duration - 1);
     const list = Array.from({ length: count }, (_, i) => ({ time: Math.round((i * span * 10) / count) / 10, name: "장면 " + (i + 1), created: i }));
     const start = performance.now();
     marks.list = list;
     ui.togglePanel("bookmarks");
     await b.frame();
     const open = (await b.frame()) - start;
     const panel = document.querySelector("aside[data-panel][aria-label='책갈피'] .list");
     const rows = panel.querySelectorAll(".row").length;
     const drawn = document.querySelectorAll(".seek .mark").length;
     const scroll = await b.scroll(panel, ${SCROLL_MS}, ${SCROLL_STEP_PX});
     ui.togglePanel("bookmarks");
     await b.idle(500);
     const bare = b.floor("rows", count);
     await b.idle(300);
     const floor = await b.scroll(bare.box, ${SCROLL_MS}, ${SCROLL_STEP_PX});
     bare.done();
     marks.list = [];
     await b.idle(300);
     return { open, scroll, floor, rows, marks: drawn };`,
    count,
  );
}

async function radio(session, count) {
  return pageRun(
    session,
    `radio ${count}`,
    `const [count] = args;
     const shown = async () => {
       const start = performance.now();
       q.nav.go("radio");
       while (!document.querySelector(".list-area .grid .tile")) await b.frame();
       await b.frame();
       return (await b.frame()) - start;
     };
     // The screen's code loads at its first visit, which neither size should pay for.
     q.nav.go("radio");
     await b.idle(800);
     q.nav.go("home");
     await b.idle(500);
     q.hub.stations.set(b.stations(count));
     await b.idle(300);
     const first = await shown();
     const tiles = document.querySelectorAll(".list-area .grid .tile").length;
     q.nav.go("home");
     await b.idle(500);
     const back = await shown();
     q.nav.go("home");
     await b.idle(300);
     return { first, back, tiles };`,
    count,
  );
}

async function once(run, clip, music) {
  await withProgram("big-lists", { language: "ko", musicFolders: [music] }, async (quen, { data }) => {
    const webRss = () => fixed(programMemory(data, rssKb).web, 0);
    const { session } = quen;
    await onMusicScreen(session, FIXTURES);

    const shownMedian = {};
    for (const count of [1000, 20000]) {
      const r = await search(session, count, music);
      shownMedian[count] = median(r.shown);
      const s = summary(r.second);
      console.log(
        `run=${run} search_songs=${count} key_to_second_frame_ms median=${fixed(s.median, 1)} worst=${fixed(s.max, 1)} ` +
          `key_to_first_frame_ms ${ms(r.first)} longest_frame_ms=${fixed(r.worst, 1)} main_thread_longest_held_ms=${fixed(r.held, 1)} keys=${r.second.length} ` +
          `slowest_key="${KEYS[r.second.indexOf(s.max)]}"`,
      );
      console.log(
        `run=${run} search_songs=${count} key_to_list_shown_ms ${ms(r.shown)} web_rss_mb=${webRss()} frames_over_${LONG_FRAME_MS}ms=${r.long.length}` +
          (r.long.length > 0 ? ` (${r.long.join(" ")})` : ""),
      );
      if (count === 1000) {
        // The same keys again: the web view has then drawn the list at each of their lengths.
        const again = await search(session, count, music);
        console.log(
          `run=${run} search_songs=${count} again longest_frame_ms=${fixed(again.worst, 1)} ` +
            `main_thread_longest_held_ms=${fixed(again.held, 1)} frames_over_${LONG_FRAME_MS}ms=${again.long.length}`,
        );
      }
      if (count === 20000) {
        console.log(`run=${run} search_shown_20000/1000=${fixed(shownMedian[20000] / shownMedian[1000], 2)} (goal <= 2.5, 20k median < 80 ms)`);
        for (const tab of ["albums", "artists"]) {
          const a = await gridScroll(session, tab);
          console.log(
            `run=${run} ${tab}_grid_scroll tiles=${a.tiles} fps=${fixed(a.grid.fps, 1)} longest_frame_ms=${fixed(a.grid.worst, 1)} ` +
              `floor_fps=${fixed(a.floor.fps, 1)} floor_longest_ms=${fixed(a.floor.worst, 1)} ratio=${fixed(a.grid.fps / a.floor.fps, 2)} (goal >= 0.8)`,
          );
        }
      }
    }

    await session.execute("window.__quen.openFiles([arguments[0]]); return true", clip);
    await waitFor(() => session.execute("const p = window.__quen.player; return p.duration > 0 && !p.loading"), {
      timeout: 60000,
      what: "the clip playing",
    });
    await session.execute("window.__quen.player.togglePause(); return true");
    // The panel's code and texts load at its first opening, which neither size should pay for.
    await checked(
      inPage(session, `const ui = await window.__quen.playerUi(); ui.togglePanel("bookmarks"); await window.__bench.idle(800); ui.togglePanel("bookmarks"); await window.__bench.idle(500); return true;`),
      "the bookmarks panel",
    );
    const marks = {};
    for (const count of [50, 5000]) {
      const r = await bookmarks(session, count);
      marks[count] = r;
      console.log(
        `run=${run} bookmarks=${count} open_ms=${fixed(r.open, 1)} rows_in_page=${r.rows} bar_marks=${r.marks} ` +
          `scroll_fps=${fixed(r.scroll.fps, 1)} longest_frame_ms=${fixed(r.scroll.worst, 1)} floor_fps=${fixed(r.floor.fps, 1)} ` +
          `ratio=${fixed(r.scroll.fps / r.floor.fps, 2)}`,
      );
    }
    console.log(`run=${run} bookmarks_open_5000/50=${fixed(marks[5000].open / marks[50].open, 2)} (goal <= 2)`);
    await session.execute("window.__quen.nav.go('home'); return true");

    const stations = {};
    for (const count of [80, 1000]) {
      const r = await radio(session, count);
      stations[count] = r;
      console.log(
        `run=${run} stations=${count} draw_ms=${fixed(r.first, 1)} back_ms=${fixed(r.back, 1)} tiles_in_page=${r.tiles} web_rss_mb=${webRss()}`,
      );
    }
    console.log(
      `run=${run} stations_draw_1000/80=${fixed(stations[1000].first / stations[80].first, 2)} ` +
        `back_1000/80=${fixed(stations[1000].back / stations[80].back, 2)} (goal <= 2)`,
    );
  });
}

async function main() {
  const { binary, runs } = quenRuns("big_lists.mjs", 2);
  await inPrivateDisplay(binary, "big-lists", async (media) => {
    const clip = makeClip(join(media, "clip.mp4"), { seconds: 600 });
    const music = join(media, "Music");
    mkdirSync(music);
    for (let run = 1; run <= runs; run += 1) await once(run, clip, music);
  });
}

await main();
