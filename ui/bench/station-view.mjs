#!/usr/bin/env node
// The station view and the radio category counts in Debian's Chromium, behind a stand-in
// bridge: one recompute over 2,000 stations with 2,000 edits (hidden ones, renamed ones and
// genre changes), after the list is replaced. Prints the median; asserts nothing.
// Usage: node bench/station-view.mjs
import { chromium } from "playwright-core";
import { servePage } from "./page.mjs";

const { url, probe, close } = await servePage();

// Settings are kept like the backend keeps them; everything else answers null.
const bridge = `(() => {
  let record = { startMode: "home", language: "ko" };
  window.__QUEN__ = {
    invoke: (cmd, args) => {
      if (cmd === "settings_get") return Promise.resolve(record);
      if (cmd === "settings_set") return Promise.resolve((record = { ...record, ...args.patch }));
      if (cmd === "app_launch_args") return Promise.resolve([]);
      return Promise.resolve(null);
    },
    listen: () => Promise.resolve(() => {}),
    window: { show: async () => null }, dialog: {}, opener: {}, app: {},
  };
})();`;

const GENRES = ["뉴스", "Pop music", "클래식", "CBS 음악FM", "sports talk", "지역 방송", "jazz lounge", "", "교육", "gospel"];

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage();
  await page.addInitScript(bridge);
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName("quen:ready").length > 0);
  await page.addScriptTag({ url: probe, type: "module" });
  await page.waitForFunction(() => "__hubBench" in window);
  const result = await page.evaluate(async (genres) => {
    const { hub, usedCategories, settings } = window.__hubBench;
    const stations = Array.from({ length: 2000 }, (_, i) => ({
      id: `s${i}`, name: `Station ${i} ${genres[i % genres.length]}`, streamUrl: `https://radio.example/${i}`,
      source: "kbox", frequency: i % 3 ? `${88 + (i % 20)}.1` : "", genre: genres[(i * 7) % genres.length],
      country: "KR", favicon: "", homepage: "", codec: "", bitrate: 0, now: "",
    }));
    const stationEdits = {};
    const stationHidden = [];
    for (let i = 0; i < 2000; i++) {
      if (i % 4 === 0) stationHidden.push(`s${i}`);
      else stationEdits[`s${i}`] = i % 2 ? { name: `Renamed ${i}` } : { genre: genres[i % genres.length] };
    }
    await settings.update({ stationEdits, stationHidden });
    const times = [];
    for (let round = 0; round < 41; round++) {
      const list = round % 2 ? stations : [...stations];
      const start = performance.now();
      hub.stations.set(list);
      const data = hub.stations.data;
      const used = usedCategories(data);
      times.push(performance.now() - start);
      if (data.length === 0 || used.length === 0) throw new Error("empty view");
    }
    times.sort((a, b) => a - b);
    return { median: times[20], p95: times[38], shown: hub.stations.data.length };
  }, GENRES);
  console.log(
    `station view + categories, 2,000 stations with 2,000 edits (ms per recompute): median ${result.median.toFixed(2)} p95 ${result.p95.toFixed(2)} shown ${result.shown} (goal < 5)`,
  );
} finally {
  await browser.close();
  close();
}
