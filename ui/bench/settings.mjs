#!/usr/bin/env node
// The settings screen in Debian's Chromium, behind a stand-in bridge: the script time from the
// sidebar click to the first paint of the screen, and one search keystroke over the 37 rows and
// their translations (the search alone, and the keystroke through to the redrawn rows).
// Prints medians; asserts nothing.
// Usage: node bench/settings.mjs
import { chromium } from "playwright-core";
import { servePage } from "./page.mjs";

const { url, probe, close } = await servePage();

const bridge = `(() => {
  let record = { startMode: "home", language: "ko" };
  const answers = {
    assoc_status: { registered: true, quen: ["mp4"], other: ["mp3"], verbs: true },
    storage_usage: { podcastsBytes: 1, thumbsBytes: 2, recordingsBytes: null },
    ytdlp_status: { installed: true, version: "2025.06.30", path: "/y", checkedAt: 1, busy: false },
  };
  window.__QUEN__ = {
    invoke: (cmd, args) => {
      if (cmd === "settings_get") return Promise.resolve(record);
      if (cmd === "settings_set") return Promise.resolve((record = { ...record, ...args.patch }));
      if (cmd === "app_launch_args") return Promise.resolve([]);
      return Promise.resolve(answers[cmd] ?? null);
    },
    listen: () => Promise.resolve(() => {}),
    window: { show: async () => null }, dialog: {}, opener: {}, app: {},
  };
})();`;

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const ROUNDS = 15;

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(bridge);
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName("quen:ready").length > 0);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const scriptSeconds = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "ScriptDuration").value;

  // The screen's module is preloaded after start-up; the first opening also loads it if not.
  const opening = [];
  const openingWall = [];
  for (let i = 0; i < ROUNDS + 1; i++) {
    await page.evaluate(() => document.querySelector('.sidebar [data-view="home"]').click());
    await page.waitForTimeout(50);
    const before = await scriptSeconds();
    const wall = await page.evaluate(
      () =>
        new Promise((done) => {
          const start = performance.now();
          document.querySelector('.sidebar [data-view="settings"]').click();
          const wait = () =>
            document.querySelector(".settings .group")
              ? requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0))
              : requestAnimationFrame(wait);
          wait();
        }),
    );
    const script = (await scriptSeconds()) - before;
    if (i > 0) {
      opening.push(script * 1000);
      openingWall.push(wall);
    }
  }
  console.log(`settings screen open, script time to first paint (ms, median of ${ROUNDS}): ${median(opening).toFixed(1)}`);
  console.log(`settings screen open, wall time to first paint (ms, median of ${ROUNDS}): ${median(openingWall).toFixed(1)}`);

  await page.addScriptTag({ url: probe, type: "module" });
  await page.waitForFunction(() => "__settingsBench" in window);
  for (const language of ["ko", "en"]) {
    const perCall = await page.evaluate(async (lang) => {
      const { searchRows, i18n } = window.__settingsBench;
      await i18n.set(lang);
      const t = i18n.t;
      const queries = ["ㅈ", "자", "자막", "ㅈㅁ", "t", "th", "theme", "소리 크기", "zzz"];
      const times = [];
      for (let round = 0; round < 200; round++) {
        const start = performance.now();
        for (const q of queries) searchRows(q, t);
        times.push((performance.now() - start) / queries.length);
      }
      times.sort((a, b) => a - b);
      return times[Math.floor(times.length / 2)];
    }, language);
    console.log(`settings search, one keystroke's search in ${language} (ms, median): ${perCall.toFixed(3)}`);
  }

  const keystrokes = await page.evaluate(async () => {
    const field = document.querySelector(".settings .search input");
    const times = [];
    for (let round = 0; round < 30; round++) {
      for (const text of ["자", "자막", ""]) {
        const start = performance.now();
        field.value = text;
        field.dispatchEvent(new Event("input", { bubbles: true }));
        await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
        times.push(performance.now() - start);
      }
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  });
  console.log(`settings search, keystroke to redrawn rows (ms, median, frame wait included): ${keystrokes.toFixed(1)}`);
} finally {
  await browser.close();
  close();
}
