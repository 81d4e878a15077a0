import { describe, expect, it } from "vitest";
import { PlayerUi, WheelSteps } from "../lib/player/actions.svelte";
import type { PlayerStore } from "../lib/player/player.svelte";
import { rowTime, routeWheel, secondsLeft, stepIconText, stepText, SurfaceClicks } from "./screen";

const M = "\u2212";

function clicksSetup(state: Partial<PlayerStore> = {}) {
  const player = { paused: false, idle: false, eof: false, error: null, loading: false, stage: null, ...state } as PlayerStore;
  const log: string[] = [];
  (player as { togglePause: () => void }).togglePause = () => {
    player.paused = !player.paused;
    log.push("store toggle");
  };
  let now = 10_000;
  const ui = new PlayerUi(player, () => now);
  const clicks = new SurfaceClicks({
    ui,
    player,
    actions: {
      togglePause: () => {
        player.paused = !player.paused;
        log.push("togglePause");
      },
      toggleFullscreen: async () => void log.push("fullscreen"),
    },
    clearOsd: () => log.push("osd cleared"),
    clock: () => now,
  });
  return { player, ui, clicks, log, setNow: (t: number) => (now = t) };
}

describe("clicks on the picture", () => {
  it("a double click switches full screen and leaves no pause behind; a third does nothing", () => {
    const { clicks, log, player } = clicksSetup();
    clicks.click(1);
    clicks.click(2);
    clicks.click(3);
    expect(log).toEqual(["togglePause", "store toggle", "osd cleared", "fullscreen"]);
    expect(player.paused).toBe(false);
  });

  it("a sequence whose first press was not on the picture never reaches it", () => {
    const { clicks, log } = clicksSetup();
    // A list row's double click: the first click opened the player, the second lands here.
    clicks.press(1, false);
    clicks.press(2, true);
    clicks.click(2);
    clicks.press(3, true);
    clicks.click(3);
    expect(log).toEqual([]);
    // The next sequence starts on the picture and counts.
    clicks.press(1, true);
    clicks.click(1);
    clicks.press(2, true);
    clicks.click(2);
    expect(log).toEqual(["togglePause", "store toggle", "osd cleared", "fullscreen"]);
  });

  it("a click with a panel open only closes it", () => {
    const { clicks, log, ui } = clicksSetup();
    ui.panel = "subs";
    clicks.click(1);
    expect(ui.panel).toBe("none");
    expect(log).toEqual([]);
    clicks.click(2);
    expect(log).toEqual(["fullscreen"]);
  });

  it("ignores clicks within 400 ms of the menu closing, other buttons, and errors", () => {
    const { clicks, log, ui, setNow, player } = clicksSetup();
    ui.closeContextMenu();
    setNow(10_399);
    clicks.click(1);
    clicks.click(1, 2);
    expect(log).toEqual([]);
    setNow(10_401);
    clicks.click(1);
    expect(log).toEqual(["togglePause"]);
    player.error = "boom";
    clicks.click(1);
    expect(log).toEqual(["togglePause"]);
  });
});

describe("wheel routing", () => {
  function wheel(setting: "volume" | "seek", mini = false) {
    const log: string[] = [];
    let now = 0;
    const steps = new WheelSteps(() => now);
    const deps = {
      actions: {
        volumeBy: (d: number) => void log.push(`volume ${d}`),
        skip: (d: number) => void log.push(`seek ${d}`),
        speedBy: (d: number) => void log.push(`speed ${d}`),
      },
      setting: () => ({ wheel: setting, wheelStep: 7, seekStep: 10 }),
      mini: () => mini,
      steps,
    };
    const send = (deltaY: number, mods: { ctrlKey?: boolean; shiftKey?: boolean } = {}, target: EventTarget | null = null, at = now) => {
      now = at;
      let prevented = false;
      routeWheel({ deltaX: 0, deltaY, ctrlKey: false, shiftKey: false, ...mods, target, preventDefault: () => (prevented = true) }, deps);
      return prevented;
    };
    return { log, send };
  }

  it.each([
    ["volume", {}, -120, "volume 5"],
    ["volume", { shiftKey: true }, -120, "seek 7"],
    ["volume", { ctrlKey: true }, -120, "speed 0.25"],
    ["volume", {}, 120, "volume -5"],
    ["seek", {}, -120, "seek 7"],
    ["seek", { shiftKey: true }, -120, "volume 5"],
  ] as const)("setting %s %o delta %i gives %s", (setting, mods, delta, want) => {
    const { log, send } = wheel(setting);
    expect(send(delta, mods)).toBe(true);
    expect(log).toEqual([want]);
  });

  it("a touchpad's 30 × 4 within 400 ms is one step; a pause of more than 400 ms gives none", () => {
    const a = wheel("volume");
    for (const at of [0, 50, 100, 150]) a.send(-30, {}, null, at);
    expect(a.log).toEqual(["volume 5"]);
    const b = wheel("volume");
    for (const at of [0, 50, 100, 600]) b.send(-30, {}, null, at);
    expect(b.log).toEqual([]);
    const c = wheel("volume");
    c.send(120, {}, null, 0);
    c.send(-120, {}, null, 100);
    expect(c.log).toEqual(["volume -5", "volume 5"]);
  });

  it("in the mini player only Ctrl+wheel's zoom is held back", () => {
    const { log, send } = wheel("volume", true);
    expect(send(-120)).toBe(false);
    expect(send(-120, { ctrlKey: true })).toBe(true);
    expect(log).toEqual([]);
  });
});

describe("texts", () => {
  it.each([
    [10, "10초", "10"],
    [60, "1분", "1분"],
    [90, "1분 30초", "90"],
  ])("a %i s step reads %s and %s on the icon", (s, label, icon) => {
    expect(stepText(s)).toBe(label);
    expect(stepIconText(s)).toBe(icon);
  });

  it("writes remaining time with hours, and live time against the 15 s edge", () => {
    const file = { isLive: false, duration: 3725, timePos: 5, cacheTime: 0 };
    expect(rowTime(file, 5, true)).toBe(`${M}1:02:00`);
    expect(rowTime(file, 5, false)).toBe("0:00:05");
    const live = { isLive: true, duration: 0, timePos: 1000, cacheTime: 1000 };
    expect(rowTime(live, 990, false)).toBe("실시간");
    expect(rowTime(live, 935, false)).toBe(`${M}1:05`);
  });

  it("counts the next episode down from 5 in whole seconds, never below 0", () => {
    expect([0, 1, 999, 1000, 4001, 5000, 9000].map((ms) => secondsLeft(5000, 0, ms))).toEqual([5, 5, 5, 4, 1, 0, 0]);
  });
});
