import { describe, expect, it } from "vitest";
import type { HistoryEntry, LiveChannel } from "../lib/api/types";
import { createStartScreen, lastEntryOf, modeView, type StartScreenDeps } from "./startScreen";

const DAY = 86_400_000;
const NOW = 100 * DAY;

const entry = (kind: string, daysAgo: number, url = `${kind}-${daysAgo}`): HistoryEntry => ({
  id: url,
  url,
  title: url,
  kind,
  position: 0,
  duration: 0,
  updatedAt: NOW - daysAgo * DAY,
});
const channel = (id: string, number: number, status: "ok" | "down" = "ok"): LiveChannel => ({
  id,
  number,
  name: id,
  category: "",
  streamUrl: `https://tv.example/${id}`,
  logo: "",
  now: "",
  status,
});

function setup(history: HistoryEntry[], channels: LiveChannel[], player = { url: null as string | null, idle: true }) {
  const log: string[] = [];
  const d: StartScreenDeps = {
    inShell: true,
    settings: { update: async (patch) => void log.push(`store ${JSON.stringify(patch)}`) },
    nav: { go: (view) => void log.push(`go ${view}`) },
    player,
    history: { load: async () => void log.push("history"), data: history },
    channels: { load: async () => void log.push("channels"), data: channels },
    playHistory: async (e) => void log.push(`play ${e.url}`),
    playChannel: async (c) => void log.push(`channel ${c.id}`),
    now: () => NOW,
  };
  return { screen: createStartScreen(d), log, d };
}

const CHANNELS = [channel("c9", 9), channel("c2", 2, "down"), channel("c4", 4), channel("c7", 7)];

describe("start-screen autoplay", () => {
  it.each([
    ["tv, a channel watched 10 days ago", "tv", [entry("live", 10), entry("radio", 1)], ["history", "play live-10"]],
    ["tv, watched 31 days ago: the lowest working channel", "tv", [entry("live", 31)], ["history", "channels", "channel c4"]],
    ["tv, the newest of two recent channels", "tv", [entry("live", 20), entry("live", 3)], ["history", "play live-3"]],
    ["radio, a station from yesterday", "radio", [entry("radio", 1), entry("live", 0)], ["history", "play radio-1"]],
    ["radio, nothing in 30 days", "radio", [entry("radio", 30), entry("video", 0)], ["history"]],
    ["music never plays on its own", "music", [entry("radio", 1)], []],
  ] as const)("%s", async (_name, mode, history, want) => {
    const { screen, log } = setup([...history], CHANNELS);
    await screen.autoplayStart(mode);
    expect(log).toEqual(want);
  });

  it.each([
    ["playing", false],
    ["paused", false],
  ])("does nothing while something is %s", async (_state, idle) => {
    const { screen, log } = setup([entry("live", 1)], CHANNELS, { url: "/media/a.mkv", idle });
    await screen.autoplayStart("tv");
    expect(log).toEqual([]);
  });

  it("checks again after loading the history: a file opened meanwhile wins", async () => {
    const player = { url: null as string | null, idle: true };
    const { screen, log, d } = setup([entry("live", 1)], CHANNELS, player);
    d.history.load = async () => {
      player.url = "/media/opened.mkv";
      player.idle = false;
    };
    await screen.autoplayStart("tv");
    expect(log).toEqual([]);
  });

  it("does nothing outside the shell", async () => {
    const { log, d } = setup([entry("live", 1)], CHANNELS);
    await createStartScreen({ ...d, inShell: false }).autoplayStart("tv");
    expect(log).toEqual([]);
  });

  it("switching stores the mode, goes to its view, and autoplays unless told not to", async () => {
    const { screen, log } = setup([entry("radio", 2)], []);
    await screen.switchStartScreen("radio");
    expect(log).toEqual(['store {"startMode":"radio"}', "go radio", "history", "play radio-2"]);
    log.length = 0;
    await screen.switchStartScreen("player", false);
    expect(log).toEqual(['store {"startMode":"player"}', "go launcher"]);
  });

  it("maps modes to views, unknown ones to home, and finds the last entry of a kind", () => {
    expect(["home", "player", "music", "tv", "radio", "ask", "zzz"].map(modeView)).toEqual([
      "home",
      "launcher",
      "music",
      "live",
      "radio",
      "home",
      "home",
    ]);
    expect(lastEntryOf([entry("live", 29.9), entry("live", 30)], "live", NOW)?.url).toBe("live-29.9");
    expect(lastEntryOf([], "live", NOW)).toBeNull();
  });
});
