#!/usr/bin/env node
// The home screen and the videos list in Debian's Chromium behind a stand-in bridge: when
// quen:home is marked, the home values over 500 history entries, 300 stations and 30 shows of
// 300 episodes, and the script time of a sort switch and of one search keystroke on the videos
// screen of a 2,000-file folder. Prints medians; asserts nothing.
// Usage: node bench/home.mjs [--home-only] (the start-up mark alone, for a build from before)
import { chromium } from "playwright-core";
import { servePage } from "./page.mjs";

const { url, probe, close } = await servePage();
const now = Date.now();
const DAY = 86_400_000;

const history = Array.from({ length: 500 }, (_, i) => ({
  id: `h${i}`, url: `/media/v/${i}.mkv`, title: `영상 ${i}`, kind: ["video", "audio", "radio", "live", "podcast"][i % 5],
  position: (i * 37) % 3000, duration: i % 3 ? 3600 : 0, updatedAt: now - i * 60_000, source: "",
}));
const stations = Array.from({ length: 300 }, (_, i) => ({
  id: `s${i}`, name: `Station ${i}`, streamUrl: `https://radio.example/${i}`, source: "kbox", frequency: "",
  genre: "", country: "KR", favicon: "", homepage: "", codec: "", bitrate: 0, now: "",
}));
const shows = Array.from({ length: 30 }, (_, i) => ({ feedUrl: `https://feed.example/${i}.xml`, title: `Show ${i}`, newCount: i % 7 }));
const episodes = Object.fromEntries(
  shows.map((s, k) => [
    s.feedUrl,
    Array.from({ length: 300 }, (_, i) => ({
      id: `e${k}-${i}`, feedUrl: s.feedUrl, title: `Episode ${i}`, description: "", pubDate: now - (i * 30 + k) * DAY / 10,
      duration: 1800, audioUrl: `https://cdn.example/${k}/${i}.mp3`, played: i % 4 === 1, position: i % 9 === 2 ? 60 : 0,
    })),
  ]),
);
const files = Array.from({ length: 2000 }, (_, i) => ({
  path: `/media/big/Episode ${i + 1}.mkv`, name: `Episode ${i + 1}.mkv`, size: ((i * 7919) % 5000) * 1_048_576,
  modified: now - ((i * 104729) % 1000) * DAY / 10, kind: i % 10 === 9 ? "audio" : "video",
}));

const bridge = (answers) => `(() => {
  let record = { startMode: "home", language: "ko", folders: ["/media/big"] };
  const answers = ${JSON.stringify(answers)};
  window.__QUEN__ = {
    invoke: (cmd, args) => {
      if (cmd === "settings_get") return Promise.resolve(record);
      if (cmd === "settings_set") return Promise.resolve((record = { ...record, ...args.patch }));
      if (cmd === "history_lookup") return Promise.resolve(args.urls.map(() => null));
      if (cmd in answers) return Promise.resolve(structuredClone(answers[cmd]));
      return Promise.resolve(null);
    },
    listen: () => Promise.resolve(() => {}),
    window: { show: async () => null, is_maximized: async () => false }, dialog: {}, opener: {}, app: {},
  };
})();`;

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
try {
  const homeMarks = [];
  for (let round = 0; round < 9; round++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.addInitScript(bridge({ app_launch_args: [], history_list: history.slice(0, 60), radio_stations: stations, live_channels: [], podcast_list: shows }));
    await page.goto(url);
    await page.waitForFunction(() => performance.getEntriesByName("quen:ready").length > 0);
    homeMarks.push(await page.evaluate(() => performance.getEntriesByName("quen:home")[0].startTime));
    await context.close();
  }
  console.log(`quen:home after navigation start (ms): median ${median(homeMarks).toFixed(1)} (goal: at most 20 ms later than before this work)`);
  if (!process.argv.includes("--home-only")) {

    const page = await browser.newPage();
    await page.addInitScript(bridge({ app_launch_args: [], history_list: [], radio_stations: [], live_channels: [], podcast_list: [], library_scan: files }));
    await page.goto(url);
    await page.waitForFunction(() => performance.getEntriesByName("quen:ready").length > 0);
    await page.addScriptTag({ url: probe, type: "module" });
    await page.waitForFunction(() => "__homeBench" in window);
    const values = await page.evaluate(
      ({ history, stations, shows, episodes }) => {
        const { homeValues } = window.__homeBench;
        const inputs = {
          history, historyLoading: false, stations, radioFavorites: ["s250", "s10", "s999"], shows: shows.map((s) => ({ ...s })),
          showsLoading: false, episodes, episodesStatus: {}, channels: [], liveFavorites: [],
        };
        const times = [];
        for (let round = 0; round < 41; round++) {
          const start = performance.now();
          const v = homeValues({ ...inputs, history: round % 2 ? history : [...history] });
          times.push(performance.now() - start);
          if (!v.hero || v.episodes.length === 0) throw new Error("empty home values");
        }
        times.sort((a, b) => a - b);
        return { median: times[20], p95: times[38] };
      },
      { history, stations, shows, episodes },
    );
    console.log(`home values, 500 entries, 300 stations, 30 shows x 300 episodes (ms): median ${values.median.toFixed(2)} p95 ${values.p95.toFixed(2)} (goal < 5)`);

    const pure = await page.evaluate((files) => {
      const { shownEntries } = window.__homeBench;
      const time = (run) => {
        const times = [];
        for (let i = 0; i < 21; i++) {
          const start = performance.now();
          run(i);
          times.push(performance.now() - start);
        }
        return times.sort((a, b) => a - b)[10];
      };
      return {
        sort: time((i) => shownEntries(files, "", ["name", "size", "modified"][i % 3])),
        search: time((i) => shownEntries(files, i % 2 ? "12" : "1", "name")),
      };
    }, files);
    console.log(`videos list, 2,000 files, list work alone: sort ${pure.sort.toFixed(1)} ms, search ${pure.search.toFixed(1)} ms`);
    await page.evaluate(() => window.__quen.nav.go("videos"));
    await page.waitForFunction(() => document.querySelector(".videos .rows .window")?.style.height === `${2000 * 56}px`, null, { timeout: 60000 });
    const list = await page.evaluate(async () => {
      // Svelte applies an update in a microtask: the time until the microtasks have run is the script time.
      const settle = async () => {
        for (let i = 0; i < 4; i++) await Promise.resolve();
      };
      const sorts = [...document.querySelectorAll('.videos .seg button')];
      const input = document.querySelector(".videos input[type=search]");
      const sortTimes = [];
      const typeTimes = [];
      for (let round = 0; round < 21; round++) {
        const button = sorts[(round + 1) % sorts.length];
        let start = performance.now();
        button.click();
        await settle();
        sortTimes.push(performance.now() - start);
        if (!button.classList.contains("on")) throw new Error("the sort was not drawn within the measured time");
        input.value = round % 2 ? "" : "1";
        start = performance.now();
        input.dispatchEvent(new Event("input", { bubbles: true }));
        await settle();
        typeTimes.push(performance.now() - start);
        const rows = document.querySelectorAll(".videos .window .row").length;
        if (round % 2 === 0 && rows === 0) throw new Error("the search was not drawn within the measured time");
      }
      const mid = (l) => l.sort((a, b) => a - b)[Math.floor(l.length / 2)];
      return { sort: mid(sortTimes), type: mid(typeTimes), rows: document.querySelectorAll(".videos .rows .row").length };
    });
    console.log(`videos list, 2,000 files: sort switch ${list.sort.toFixed(1)} ms, one search keystroke ${list.type.toFixed(1)} ms of script time (goal < 16)`);
  }
} finally {
  await browser.close();
  close();
}
