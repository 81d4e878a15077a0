import { describe, expect, it } from "vitest";
import type { HistoryEntry, LiveChannel, PodcastEpisode, PodcastShow, Station } from "../lib/api/types";
import { heroOf, homeValues, liveChips, newEpisodes, shownStations, showsToLoad, type HomeInputs } from "./homeValues";
import { stationView } from "../lib/hub/hub.svelte";

const video = (id: string, updatedAt: number, position = 0, duration = 0, kind = "video"): HistoryEntry => ({
  id,
  url: `/v/${id}.mkv`,
  title: id,
  kind,
  position,
  duration,
  updatedAt,
});
const station = (id: string): Station => ({
  id,
  name: id,
  streamUrl: `https://r/${id}`,
  source: "kbox",
  frequency: "",
  genre: "",
  country: "",
  favicon: "",
  homepage: "",
  codec: "",
  bitrate: 0,
  now: "",
});
const show = (feedUrl: string, newCount: number): PodcastShow => ({ feedUrl, title: feedUrl, newCount } as PodcastShow);
const episode = (id: string, pubDate: number, extra: Partial<PodcastEpisode> = {}): PodcastEpisode => ({
  id,
  feedUrl: "",
  title: id,
  description: "",
  pubDate,
  duration: 60,
  audioUrl: `https://a/${id}`,
  played: false,
  position: 0,
  ...extra,
});
const channel = (id: string, number: number, status: "ok" | "down" = "ok"): LiveChannel => ({
  id,
  number,
  name: id,
  category: "",
  streamUrl: `https://tv/${id}`,
  logo: "",
  now: "",
  status,
});

const inputs = (extra: Partial<HomeInputs> = {}): HomeInputs => ({
  history: [],
  historyLoading: false,
  stations: [],
  radioFavorites: [],
  shows: [],
  showsLoading: false,
  episodes: {},
  episodesStatus: {},
  channels: [],
  liveFavorites: [],
  ...extra,
});

describe("home values", () => {
  it.each([
    ["position 5 s is not resumable", 5, 1000, false],
    ["just past 5 s", 6, 1000, true],
    ["at 95 %", 950, 1000, false],
    ["just under 95 %", 949, 1000, true],
    ["31 s before the end of a short clip", 469, 500, true],
    ["30 s before the end of a short clip", 470, 500, false],
    ["no duration", 100, 0, false],
  ])("hero by the resume limits: %s", (_name, position, duration, resumes) => {
    const older = video("old", 1, position, duration);
    const newer = video("new", 2);
    expect(heroOf([newer, older])?.id).toBe(resumes ? "old" : "new");
  });

  it("two videos with the older one resumable: the older is the hero, the newer the only card", () => {
    const v = homeValues(inputs({ history: [video("new", 20), video("old", 10, 300, 1200)] }));
    expect(v.hero?.id).toBe("old");
    expect(v.heroResumes).toBe(true);
    expect(v.recent.map((e) => e.id)).toEqual(["new"]);
  });

  it("audio-only history gives no hero and no cards; a pending history shows placeholders", () => {
    const v = homeValues(inputs({ history: [video("a", 1, 0, 0, "audio"), video("r", 2, 0, 0, "radio")] }));
    expect([v.hero, v.recent, v.historyPending]).toEqual([null, [], false]);
    expect(homeValues(inputs({ historyLoading: true })).historyPending).toBe(true);
    expect(homeValues(inputs({ historyLoading: true, history: [video("a", 1)] })).historyPending).toBe(false);
  });

  it("favourite stations first in their order; a hidden favourite is left out with its heading", () => {
    const raw = ["a", "b", "c", "d", "e", "f"].map(station);
    expect(shownStations(raw, ["e", "x", "b"]).list.map((s) => s.id)).toEqual(["e", "b", "a", "c"]);
    const visible = stationView(raw, { stationHidden: ["e"], stationEdits: {} });
    const hidden = shownStations(visible, ["e"]);
    expect(hidden.list.map((s) => s.id)).toEqual(["a", "b", "c", "d"]);
    expect(hidden.favourite).toBe(false);
  });

  it("a show with newCount 0 gives its two newest unplayed episodes, not marked new", () => {
    const shows = [show("quiet", 0), show("busy", 1)];
    const episodes = {
      quiet: [episode("q1", 50, { played: true }), episode("q2", 40), episode("q3", 30), episode("q4", 20)],
      busy: [episode("b1", 10), episode("b2", 5, { position: 12 })],
    };
    const rows = newEpisodes(shows, episodes);
    expect(rows.map((r) => `${r.episode.id}${r.isNew ? "*" : ""}`)).toEqual(["b1*", "q2", "q3"]);
  });

  it("episodes pending: the shows load, or shows without rows while an episode list loads", () => {
    expect(homeValues(inputs({ showsLoading: true })).episodesPending).toBe(true);
    const shows = [show("a", 2)];
    expect(homeValues(inputs({ shows, episodesStatus: { a: "loading" } })).episodesPending).toBe(true);
    expect(homeValues(inputs({ shows, episodesStatus: { a: "error" } })).episodesPending).toBe(false);
    expect(showsToLoad([show("a", 1), show("b", 9), show("c", 0), show("d", 3), show("e", 2)])).toEqual(["b", "d", "e", "a"]);
  });

  it("nine channels with a high-numbered favourite: favourites first, working ones only, eight at most", () => {
    const channels = [...Array(9).keys()].map((i) => channel(`c${i + 1}`, i + 1, i === 2 ? "down" : "ok"));
    channels.push(channel("c99", 99));
    const chips = liveChips(channels, ["c99"]);
    expect(chips.map((c) => c.id)).toEqual(["c99", "c1", "c2", "c4", "c5", "c6", "c7", "c8"]);
  });
});
