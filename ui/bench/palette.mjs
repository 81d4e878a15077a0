#!/usr/bin/env node
// The fuzzy matcher and the command palette's rows in Debian's Chromium, behind a stand-in bridge:
// fuzzyFilter over 500 rows per keystroke; buildEntries + groupEntries with 300 stations, 200
// channels and 40 history entries; and how often the open palette's list changes during 5 s of
// playback with the sleep timer running. Prints medians and counts; asserts nothing.
// Usage: node bench/palette.mjs
import { chromium } from "playwright-core";
import { servePage } from "./page.mjs";

const { url, probe, close } = await servePage();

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

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage();
  await page.addInitScript(bridge);
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName("quen:ready").length > 0);
  await page.addScriptTag({ url: probe, type: "module" });
  await page.waitForFunction(() => "__keys" in window && "__player" in window);

  const filter = await page.evaluate(() => {
    const { fuzzyFilter } = window.__keys;
    const KO = ["영상", "여행", "드라마", "라디오 방송", "음악 모음", "뉴스 특집", "다큐멘터리", "영화 예고편"];
    const EN = ["Hello World", "Trip to Jeju", "Morning News", "Jazz Night", "Season 2 Episode", "Live Concert"];
    const rows = Array.from({ length: 500 }, (_, i) => ({
      id: `r${i}`,
      title: `${i % 2 ? KO[i % KO.length] : EN[i % EN.length]} ${i}.mkv`,
      keywords: [i % 3 ? "video" : "영상", `folder ${i % 17}`, "mkv"],
    }));
    const keystrokes = ["ㅇ", "ㅇㅅ", "영상", "영상 1", "h", "he", "hel", "hello", "hello w", "hello wor", "jazz", "ㄷㄹㅁ"];
    const times = [];
    for (let round = 0; round < 20; round++)
      for (const q of keystrokes) {
        const start = performance.now();
        const out = fuzzyFilter(rows, q);
        times.push(performance.now() - start);
        if (out.length < 0) throw new Error("unreachable");
      }
    times.sort((a, b) => a - b);
    return { median: times[times.length >> 1], p95: times[Math.floor(times.length * 0.95)] };
  });
  console.log(`fuzzyFilter, 500 rows, per keystroke (ms): median ${filter.median.toFixed(3)} p95 ${filter.p95.toFixed(3)} (goal < 2)`);

  const rows = await page.evaluate(() => {
    const { hub, buildEntries, groupEntries, paletteSource } = window.__keys;
    const { player } = window.__player;
    hub.stations.set(Array.from({ length: 300 }, (_, i) => ({
      id: `s${i}`, name: `${i % 2 ? "KBS 라디오" : "Jazz FM"} ${i}`, streamUrl: `http://127.0.0.1:9/s${i}`, source: "radio-browser",
      frequency: i % 3 ? `${88 + (i % 20)}.1` : "", genre: i % 2 ? "뉴스" : "Jazz", country: "KR", favicon: "", homepage: "",
      codec: "", bitrate: 0, now: "",
    })));
    hub.channels.set(Array.from({ length: 200 }, (_, i) => ({
      id: `c${i}`, number: i + 1, name: `채널 ${i + 1} 방송`, category: i % 2 ? "뉴스" : "예능", streamUrl: `http://127.0.0.1:9/c${i}`,
      logo: "", now: "", status: "ok",
    })));
    hub.history.set(Array.from({ length: 40 }, (_, i) => ({
      id: `h${i}`, url: `/media/영상 ${i}.mkv`, title: `영상 ${i}`, kind: "video", position: 30, duration: 3600, updatedAt: i,
    })));
    Object.assign(player, { url: "/media/a.mkv", idle: false, kind: "video", duration: 600, seekable: true });
    const queries = ["", "ㅇ", "ㅇㅅ", "채널", "jazz", "kbs 라", "/home/me/a.mkv"];
    const times = [];
    for (let round = 0; round < 20; round++)
      for (const q of queries) {
        const start = performance.now();
        const groups = groupEntries(buildEntries(q, paletteSource()), q, "all");
        times.push(performance.now() - start);
        if (groups.length === 0) throw new Error(`nothing for ${q}`);
      }
    times.sort((a, b) => a - b);
    return { median: times[times.length >> 1], p95: times[Math.floor(times.length * 0.95)] };
  });
  console.log(
    `buildEntries + groupEntries, 300 stations, 200 channels, 40 history (ms): median ${rows.median.toFixed(3)} p95 ${rows.p95.toFixed(3)} (goal < 4)`,
  );

  // The open palette during 5 s of playback: the time moves ten times a second, the sleep timer's
  // remaining time once a second; the list should change only with the latter.
  await page.evaluate(() => {
    window.__keys.sleepTimer.start(30);
    window.__player.nav.commandPaletteOpen = true;
  });
  // The sleep row shows its remaining time when asked for.
  await page.getByRole("combobox", { name: "명령 검색" }).fill("취침");
  await page.getByText("취침 타이머 끄기").waitFor();
  const changes = await page.evaluate(async () => {
    const { player } = window.__player;
    const list = document.querySelector("#cmdk-list");
    let batches = 0;
    const observer = new MutationObserver(() => batches++);
    observer.observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
    const t0 = performance.now();
    while (performance.now() - t0 < 5000) {
      player.timePos += 0.1;
      await new Promise((r) => setTimeout(r, 100));
    }
    observer.disconnect();
    return batches;
  });
  console.log(`palette list DOM changes during 5 s of playback (count): ${changes} (goal <= 5, the sleep row's time)`);
} finally {
  await browser.close();
  close();
}
