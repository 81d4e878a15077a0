#!/usr/bin/env node
// The radio screen with a stream playing, in Debian's Chromium behind a stand-in bridge: the
// page's animation work per frame (the playing tile's bars, the panel's bars and art), the
// level poll's engine reads per second with the screen shown and after leaving it, and one
// keystroke's filtering of 500 stations and 1,000 channels. Prints figures; asserts nothing.
// Usage: node bench/radio-screen.mjs
import { chromium } from "playwright-core";
import { servePage } from "./page.mjs";

const { url, probe, close } = await servePage();

const STATIONS = Array.from({ length: 500 }, (_, i) => ({
  id: `s${i}`, name: `${["KBS", "MBC", "SBS", "CBS", "TBS"][i % 5]} 라디오 ${i}`, streamUrl: `https://radio.example/${i}`,
  source: "kbox", frequency: `${88 + (i % 20)}.${i % 10}`, genre: ["뉴스", "음악", "클래식", "jazz", ""][i % 5],
  country: "KR", favicon: "", homepage: "", codec: "", bitrate: 0, now: "",
}));

// Every engine read answers a level; the calls are counted with their times.
const bridge = (stations) => `(() => {
  let record = { startMode: "home", language: "ko", radioFavorites: ["s1", "s7"] };
  window.__reads = [];
  window.__QUEN__ = {
    invoke: (cmd, args) => {
      if (cmd === "settings_get") return Promise.resolve(record);
      if (cmd === "settings_set") return Promise.resolve((record = { ...record, ...args.patch }));
      if (cmd === "app_launch_args") return Promise.resolve([]);
      if (cmd === "radio_stations") return Promise.resolve(${JSON.stringify(stations)});
      if (cmd === "record_status") return Promise.resolve({ recording: false, path: null, title: null, started: null, saved: null, reason: null });
      if (cmd === "mpv_get" && args.name === "af-metadata/quenlvl") {
        window.__reads.push(performance.now());
        const rms = -30 + 12 * Math.random();
        return Promise.resolve({ "lavfi.astats.Overall.RMS_level": String(rms), "lavfi.astats.Overall.Peak_level": String(rms + 6) });
      }
      return Promise.resolve(null);
    },
    listen: () => Promise.resolve(() => {}),
    window: { show: async () => null }, dialog: {}, opener: {}, app: {},
  };
  // Each animation frame's callbacks, timed together.
  const raf = window.requestAnimationFrame.bind(window);
  window.__frames = new Map();
  window.requestAnimationFrame = (cb) => raf((t) => {
    const start = performance.now();
    try { cb(t); } finally { window.__frames.set(t, (window.__frames.get(t) ?? 0) + performance.now() - start); }
  });
})();`;

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))] ?? NaN;
};

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(bridge(STATIONS));
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName("quen:ready").length > 0);
  await page.addScriptTag({ url: probe, type: "module" });
  await page.waitForFunction(() => "__screenBench" in window && "__player" in window);
  await page.evaluate(() => {
    const { player, nav } = window.__player;
    nav.go("radio");
    Object.assign(player, { url: "https://radio.example/1", title: "MBC 라디오 1", kind: "radio", idle: false, paused: false, loading: false, buffering: false, error: null, cacheTime: 100, timePos: 99 });
  });
  await page.locator(".radio-panel canvas").waitFor();
  await page.waitForTimeout(1000);
  const shown = await page.evaluate(async () => {
    window.__frames.clear();
    const from = window.__reads.length;
    const start = performance.now();
    await new Promise((r) => setTimeout(r, 3000));
    const seconds = (performance.now() - start) / 1000;
    return { frames: [...window.__frames.values()], reads: (window.__reads.length - from) / seconds };
  });
  const left = await page.evaluate(async () => {
    window.__player.nav.go("home");
    await new Promise((r) => setTimeout(r, 300));
    const from = window.__reads.length;
    await new Promise((r) => setTimeout(r, 2000));
    return (window.__reads.length - from) / 2;
  });
  console.log(
    `radio screen animation work per frame (ms): median ${quantile(shown.frames, 0.5).toFixed(3)} p95 ${quantile(shown.frames, 0.95).toFixed(3)} over ${shown.frames.length} frames (goal < 2)`,
  );
  console.log(`level reads per second: ${shown.reads.toFixed(1)} with the bars shown (goal 20), ${left.toFixed(1)} after leaving the screen (goal 0)`);

  const filtering = await page.evaluate((stations) => {
    const { kboxList, shownChannels, sortByNumber } = window.__screenBench;
    const channels = sortByNumber(
      Array.from({ length: 1000 }, (_, i) => ({
        id: `c${i}`, number: (i * 37) % 1000 + 1, name: `${["KBS", "MBC", "SBS", "EBS", "YTN"][i % 5]} 채널 ${i}`,
        category: ["주요 방송", "뉴스", "스포츠", "해외"][i % 4], streamUrl: `https://tv.example/${i}`, logo: "", now: `프로그램 ${i}`, status: "ok",
      })),
    );
    const keys = ["k", "kb", "kbs", "kbs ", "kbs 1", "ㄹ", "라디", "89"];
    const settings = { radioFavorites: ["s1"], radioOrder: stations.slice(0, 50).map((s) => s.id).reverse() };
    const time = (run) => {
      const times = [];
      // The first round warms the engine up and is not counted.
      for (let round = 0; round < 22; round++) {
        for (const key of keys) {
          const start = performance.now();
          run(key);
          if (round > 0) times.push(performance.now() - start);
        }
      }
      return times;
    };
    return {
      stations: time((key) => kboxList(stations, "전체", key, settings)),
      channels: time((key) => shownChannels(channels, "전체", key, [])),
    };
  }, STATIONS);
  for (const [what, times] of Object.entries(filtering))
    console.log(
      `filtering ${what === "stations" ? "500 stations" : "1,000 channels"} per keystroke (ms): median ${quantile(times, 0.5).toFixed(2)} p95 ${quantile(times, 0.95).toFixed(2)} (goal < 5)`,
    );
} finally {
  await browser.close();
  close();
}
