#!/usr/bin/env node
// The player store's event handling in Debian's Chromium, behind a stand-in bridge: script
// time for 10,000 "time-pos" changes and for 100,000 mixed changes, and how long the action
// `skip` takes to reach the bridge's "seek" call; then the same 10,000 changes with the player
// screen mounted and visible, and a press on its seek bar and an arrow keydown to the "seek" call.
// Prints one figure a line; asserts nothing.
// Usage: node bench/player-events.mjs
import { chromium } from "playwright-core";
import { servePage } from "./page.mjs";

const { url, probe, close } = await servePage();

// Answers every command at once; remembers the mpv-event listener and when "seek" arrived.
const bridge = `(() => {
  const handlers = [];
  window.__bench = { handlers, seekAt: 0 };
  const answers = { settings_get: { startMode: "home", language: "ko" }, app_launch_args: [], app_launch_action: null };
  window.__QUEN__ = {
    invoke: (cmd, args) => {
      if (cmd === "mpv_command_async" && args.args[0] === "seek") window.__bench.seekAt = performance.now();
      return Promise.resolve(cmd in answers ? answers[cmd] : null);
    },
    listen: (event, handler) => {
      if (event === "mpv-event") handlers.push(handler);
      return Promise.resolve(() => {});
    },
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
  await page.waitForFunction(() => "__player" in window && window.__quen.player.ready);
  const results = await page.evaluate(() => {
    const emit = (payload) => {
      for (const h of window.__bench.handlers) h({ event: "mpv-event", payload });
    };
    const p = window.__player.player;
    emit({ type: "property-change", name: "idle-active", value: false });
    emit({ type: "property-change", name: "duration", value: 100000 });
    const run = (n, mixed) => {
      const names = ["time-pos", "percent-pos", "demuxer-cache-time", "avsync", "estimated-vf-fps", "pause", "volume", "sub-delay"];
      const start = performance.now();
      for (let i = 0; i < n; i++) {
        const name = mixed ? names[i % names.length] : "time-pos";
        const value = name === "pause" ? i % 2 === 0 : i / 25;
        emit({ type: "property-change", name, value });
      }
      return performance.now() - start;
    };
    run(2000, true);
    run(10000, false);
    const ten = run(10000, false);
    const mixedTen = run(10000, true);
    const hundred = run(100000, true);
    const skips = [];
    for (let i = 0; i < 51; i++) {
      window.__player.playerActions.cancelSkip();
      const at = performance.now();
      window.__player.playerActions.skip(1);
      skips.push(window.__bench.seekAt - at);
    }
    skips.sort((a, b) => a - b);
    return { ten, mixedTen, hundred, skip: skips[25], seekable: p.seekable };
  });
  // The player screen over a playing video.
  await page.evaluate(() => {
    const { player, nav } = window.__player;
    Object.assign(player, { url: "/media/clip.mkv", title: "clip", kind: "video", idle: false, paused: false, loading: false, stage: null, error: null, seekable: true });
    nav.openPlayer();
  });
  await page.waitForSelector('.player [role="slider"][aria-label="재생 위치"]');
  const screen = await page.evaluate(async () => {
    const emit = (payload) => {
      for (const h of window.__bench.handlers) h({ event: "mpv-event", payload });
    };
    const run = async (n) => {
      const start = performance.now();
      for (let i = 0; i < n; i++) emit({ type: "property-change", name: "time-pos", value: i / 25 });
      // The screen's own work lands in the next frame: count it too.
      await new Promise((r) => requestAnimationFrame(() => r()));
      return performance.now() - start;
    };
    const storeOnly = async (n) => {
      document.querySelector(".player").style.visibility = "hidden";
      const ms = await run(n);
      document.querySelector(".player").style.visibility = "";
      return ms;
    };
    await run(2000);
    const hidden = await storeOnly(10000);
    const shown = await run(10000);
    const bar = document.querySelector('.player [role="slider"][aria-label="재생 위치"]');
    const box = bar.getBoundingClientRect();
    const presses = [];
    for (let i = 0; i < 21; i++) {
      window.__bench.seekAt = 0;
      const x = box.left + box.width * (0.2 + i / 40);
      const at = performance.now();
      bar.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerId: 1, clientX: x, clientY: box.top + box.height / 2 }));
      presses.push(window.__bench.seekAt ? window.__bench.seekAt - at : NaN);
      bar.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, button: 0, pointerId: 1, clientX: x, clientY: box.top + box.height / 2 }));
      await new Promise((r) => setTimeout(r, 20));
    }
    presses.sort((a, b) => a - b);
    // Right and Left arrows through the key map, from the keydown's dispatch.
    document.activeElement?.blur?.();
    const keys = [];
    for (let i = 0; i < 21; i++) {
      window.__bench.seekAt = 0;
      const key = i % 2 ? "ArrowLeft" : "ArrowRight";
      const at = performance.now();
      window.dispatchEvent(new KeyboardEvent("keydown", { key, code: key, bubbles: true, cancelable: true }));
      keys.push(window.__bench.seekAt ? window.__bench.seekAt - at : NaN);
      window.dispatchEvent(new KeyboardEvent("keyup", { key, code: key, bubbles: true }));
      await new Promise((r) => setTimeout(r, 20));
    }
    keys.sort((a, b) => a - b);
    return { hidden, shown, press: presses[10], key: keys[10], keyMissed: keys.filter(Number.isNaN).length };
  });
  console.log(`10,000 time-pos changes (ms script): ${results.ten.toFixed(2)} (goal < 50)`);
  console.log(`10,000 mixed changes (ms script): ${results.mixedTen.toFixed(2)}`);
  console.log(`100,000 mixed changes (ms script): ${results.hundred.toFixed(2)}`);
  console.log(`100,000 / 10,000 mixed ratio: ${(results.hundred / results.mixedTen).toFixed(2)} (goal <= 11)`);
  console.log(`skip to the bridge's seek, median (ms): ${results.skip.toFixed(3)} (goal < 1)`);
  console.log(`10,000 time-pos changes, screen hidden (ms to the next frame): ${screen.hidden.toFixed(2)}`);
  console.log(`10,000 time-pos changes, screen shown (ms to the next frame): ${screen.shown.toFixed(2)}`);
  console.log(`screen shown / hidden: ${(screen.shown / screen.hidden).toFixed(2)} (goal <= 1.5)`);
  console.log(`seek-bar press to the bridge's seek, median (ms): ${screen.press.toFixed(3)} (goal < 16)`);
  console.log(`keydown to the bridge's seek, median (ms): ${screen.key.toFixed(3)} (goal < 16; ${screen.keyMissed} of 21 sent none)`);
} finally {
  await browser.close();
  close();
}
