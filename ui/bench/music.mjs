#!/usr/bin/env node
// The music screen over a generated 50,000-song library in Debian's Chromium, behind a stand-in
// bridge: the script time to open the screen, a sort switch, the rows kept in the document while
// scrolling every song, and the grouping and each sort alone. Prints figures; asserts nothing.
// Usage: node bench/music.mjs
import { chromium } from "playwright-core";
import { servePage } from "./page.mjs";

const SONGS = 50_000;
const { url, probe, close } = await servePage();

// The library is made inside the page; the scan never answers, so only the stored index counts.
const bridge = `(() => {
  const n = ${SONGS};
  const songs = [];
  for (let i = 0; i < n; i++) {
    const album = Math.floor(i / 12);
    songs.push({
      path: "/music/Artist " + (album % 900) + "/Album " + album + "/" + String(i % 12 + 1).padStart(2, "0") + " Song " + i + ".flac",
      title: "Song " + ((i * 7919) % n), artist: "Artist " + (album % 900), album: "Album " + album,
      albumArtist: i % 5 ? "Artist " + (album % 900) : "", genre: "Genre " + (album % 17), track: (i % 12) + 1, disc: 1,
      year: 1960 + (album % 60), duration: 120 + (i % 300), size: 1, modified: i, added: (i * 104729) % 1e9,
      art: null, lyrics: false,
    });
  }
  let record = { startMode: "home", language: "ko", musicFolders: ["/music"] };
  window.__QUEN__ = {
    invoke: (cmd, args) => {
      if (cmd === "settings_get") return Promise.resolve(record);
      if (cmd === "settings_set") return Promise.resolve((record = { ...record, ...args.patch }));
      if (cmd === "app_launch_args") return Promise.resolve([]);
      if (cmd === "music_library") return Promise.resolve({ songs, folders: ["/music"], scannedAt: 1 });
      if (cmd === "music_scan") return new Promise(() => {});
      if (cmd === "music_playlists") return Promise.resolve({ version: 1, playlists: [], plays: {} });
      return Promise.resolve(null);
    },
    listen: () => Promise.resolve(() => {}),
    window: { show: async () => null }, dialog: {}, opener: {}, app: {},
  };
})();`;

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(bridge);
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName("quen:ready").length > 0);
  await page.addScriptTag({ url: probe, type: "module" });
  await page.waitForFunction(() => "__musicBench" in window && "__quen" in window);
  // The screen's module loaded beforehand, as the page preloads it after start-up.
  await page.evaluate(() => window.__quen.music.load());
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const scriptTime = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "ScriptDuration").value * 1000;

  async function timed(action, ready) {
    const before = await scriptTime();
    const wall = await page.evaluate(async ([a, r]) => {
      const start = performance.now();
      new Function(a)();
      while (!new Function(r)()) await new Promise((done) => requestAnimationFrame(done));
      await new Promise((done) => requestAnimationFrame(done));
      return performance.now() - start;
    }, [action, ready]);
    return { wall, script: (await scriptTime()) - before };
  }

  const open = await timed(
    "window.__probe.nav.go('music')",
    "return document.querySelectorAll('.music .grid .tile').length > 0",
  );
  console.log(`music screen open, ${SONGS.toLocaleString("en")} songs: script ${open.script.toFixed(1)} ms, to first paint ${open.wall.toFixed(1)} ms (goal < 300 script)`);

  for (const key of ["title", "artist", "year", "added"]) {
    const sort = await timed(
      `window.__quen.musicUi.setAlbumSort('${key}')`,
      "return true",
    );
    console.log(`album sort switch to ${key}: script ${sort.script.toFixed(1)} ms, to paint ${sort.wall.toFixed(1)} ms (goal < 100)`);
  }
  const songsTab = await timed("window.__quen.musicUi.setTab('songs')", "return document.querySelectorAll('.music .row').length > 0");
  console.log(`songs tab: script ${songsTab.script.toFixed(1)} ms, to paint ${songsTab.wall.toFixed(1)} ms`);
  for (const key of ["artist", "album", "duration", "title"]) {
    const sort = await timed(`window.__quen.musicUi.setSongSort('${key}')`, "return true");
    console.log(`song sort switch to ${key}: script ${sort.script.toFixed(1)} ms, to paint ${sort.wall.toFixed(1)} ms (goal < 100)`);
  }

  const scroll = await page.evaluate(async () => {
    const box = document.querySelector(".music .table");
    let most = 0;
    const visible = Math.ceil(box.clientHeight / 56);
    for (let top = 0; top <= box.scrollHeight; top += box.clientHeight) {
      box.scrollTop = top;
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      most = Math.max(most, box.querySelectorAll(".row").length);
    }
    return { most, visible, height: box.scrollHeight };
  });
  console.log(`scrolling all rows (${scroll.height} px): at most ${scroll.most} rows in the document, ${scroll.visible} visible (goal <= visible + 20 overscan, +1 for a partly shown row)`);

  const pure = await page.evaluate(() => {
    const { groupLibrary, sortAlbums, sortArtists, sortSongs } = window.__musicBench;
    const songs = window.__quen.music.songs;
    const time = (run) => {
      const times = [];
      for (let i = 0; i < 5; i++) {
        const start = performance.now();
        run();
        times.push(performance.now() - start);
      }
      return times.sort((a, b) => a - b)[2];
    };
    let lib = null;
    const out = { group: time(() => (lib = groupLibrary(songs))) };
    for (const key of ["added", "title", "artist", "year"]) out[`albums ${key}`] = time(() => sortAlbums(lib.albums, key));
    for (const key of ["title", "artist", "album", "added", "duration"]) out[`songs ${key}`] = time(() => sortSongs(songs, key, lib.albumOf));
    out.artists = time(() => sortArtists(lib.artists));
    return out;
  });
  for (const [name, ms] of Object.entries(pure)) console.log(`${name === "group" ? "groupLibrary" : `sort ${name}`}: ${ms.toFixed(1)} ms (median of 5)`);
} finally {
  await browser.close();
  close();
}
