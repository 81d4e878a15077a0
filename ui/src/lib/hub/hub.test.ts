import { describe, expect, it, vi } from "vitest";
import type { PodcastEpisode } from "../api/types";
import { Hub } from "./hub.svelte";

const episode = (id: string, title: string, pubDate: number): PodcastEpisode => ({
  id, feedUrl: "https://feed.example/a.xml", title, description: "", pubDate, duration: 60, audioUrl: `https://a.example/${id}.mp3`,
  played: false, position: 0,
});

describe("Hub episodes", () => {
  it("shares one request per show while it runs and keeps the first row of a repeated id", async () => {
    const asked: string[] = [];
    let answer: (list: PodcastEpisode[]) => void = () => {};
    const hub = new Hub(
      (feedUrl) => {
        asked.push(feedUrl);
        return new Promise((resolve) => (answer = resolve));
      },
      () => true,
    );
    const feed = "https://feed.example/a.xml";
    const first = hub.loadEpisodes(feed);
    const second = hub.loadEpisodes(feed);
    expect(asked).toEqual([feed]);
    answer([episode("e1", "1화", 1), episode("e2", "2화", 2), episode("e1", "1화 다시", 3)]);
    await Promise.all([first, second]);
    expect(hub.episodes[feed]!.map((e) => e.title)).toEqual(["2화", "1화"]);
    expect(hub.episodesStatus[feed]).toBe("ready");
    await hub.loadEpisodes(feed);
    expect(asked).toEqual([feed]);
  });

  it("asks for the opened list after a running preload, and only the opened one marks it seen", async () => {
    const asked: Array<[string, boolean]> = [];
    const answers: Array<(list: PodcastEpisode[]) => void> = [];
    const hub = new Hub(
      (feedUrl, opened) => {
        asked.push([feedUrl, opened]);
        return new Promise((resolve) => answers.push(resolve));
      },
      () => true,
    );
    const feed = "https://feed.example/a.xml";
    const preload = hub.loadEpisodes(feed);
    const opened = hub.openEpisodes(feed);
    const again = hub.openEpisodes(feed);
    expect(asked).toEqual([[feed, false]]);
    answers[0]!([episode("e1", "1화", 1)]);
    await preload;
    await vi.waitFor(() => expect(asked).toEqual([[feed, false], [feed, true]]));
    answers[1]!([episode("e1", "1화", 1), episode("e2", "2화", 2)]);
    await Promise.all([opened, again]);
    expect(asked).toHaveLength(2);
    expect(hub.episodes[feed]!.map((e) => e.id)).toEqual(["e2", "e1"]);
  });
});
