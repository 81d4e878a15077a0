// What the home screen shows, chosen and ordered from the shared lists and the settings.
import type { HistoryEntry, LiveChannel, PodcastEpisode, PodcastShow, Station } from "../lib/api/types";
import { isNewEpisode } from "../lib/app/trackers/podcastRules";
import { canResume } from "../lib/format";

export const RECENT_VIDEOS = 3;
export const SHOWN_STATIONS = 4;
export const NEW_EPISODES = 3;
export const LIVE_CHIPS = 8;
export const EPISODE_LOADS = 4;

export interface HomeInputs {
  history: readonly HistoryEntry[];
  historyLoading: boolean;
  stations: readonly Station[];
  radioFavorites: readonly string[];
  shows: readonly PodcastShow[];
  showsLoading: boolean;
  episodes: Readonly<Record<string, readonly PodcastEpisode[]>>;
  episodesStatus: Readonly<Record<string, string>>;
  channels: readonly LiveChannel[];
  liveFavorites: readonly string[];
}

export interface NewEpisode {
  episode: PodcastEpisode;
  show: PodcastShow;
  isNew: boolean;
}

export interface HomeValues {
  hero: HistoryEntry | null;
  heroResumes: boolean;
  recent: HistoryEntry[];
  historyPending: boolean;
  stations: Station[];
  favouriteHeading: boolean;
  episodes: NewEpisode[];
  episodesPending: boolean;
  chips: LiveChannel[];
}

export function heroOf(videos: readonly HistoryEntry[]): HistoryEntry | null {
  return videos.find((v) => canResume(v.position, v.duration)) ?? videos[0] ?? null;
}

export function shownStations(stations: readonly Station[], favourites: readonly string[]): { list: Station[]; favourite: boolean } {
  const byId = new Map(stations.map((s) => [s.id, s]));
  const favs = favourites.flatMap((id) => {
    const station = byId.get(id);
    return station ? [station] : [];
  });
  const taken = new Set(favs.map((s) => s.id));
  const list = [...favs, ...stations.filter((s) => !taken.has(s.id))].slice(0, SHOWN_STATIONS);
  return { list, favourite: favs.length > 0 };
}

export function newEpisodes(
  shows: readonly PodcastShow[],
  episodes: Readonly<Record<string, readonly PodcastEpisode[]>>,
): NewEpisode[] {
  const out: NewEpisode[] = [];
  for (const show of shows) {
    const list = episodes[show.feedUrl] ?? [];
    const want = Math.max(2, show.newCount);
    let taken = 0;
    for (let i = 0; i < list.length && taken < want; i++) {
      const episode = list[i]!;
      if (episode.played) continue;
      taken++;
      out.push({ episode, show, isNew: isNewEpisode(episode, i, show) });
    }
  }
  // Stable: equal rows keep the shows' order.
  out.sort((a, b) => Number(b.isNew) - Number(a.isNew) || (b.episode.pubDate ?? 0) - (a.episode.pubDate ?? 0));
  return out.slice(0, NEW_EPISODES);
}

export function liveChips(channels: readonly LiveChannel[], favourites: readonly string[]): LiveChannel[] {
  const fav = new Set(favourites);
  return channels
    .filter((c) => c.status !== "down")
    .sort((a, b) => Number(fav.has(b.id)) - Number(fav.has(a.id)) || a.number - b.number)
    .slice(0, LIVE_CHIPS);
}

// The shows whose episodes the home screen asks for: the four with the most new episodes.
export function showsToLoad(shows: readonly PodcastShow[]): string[] {
  return [...shows]
    .sort((a, b) => b.newCount - a.newCount)
    .slice(0, EPISODE_LOADS)
    .map((s) => s.feedUrl);
}

export function homeValues(i: HomeInputs): HomeValues {
  const videos = i.history.filter((e) => e.kind === "video").sort((a, b) => b.updatedAt - a.updatedAt);
  const hero = heroOf(videos);
  const stations = shownStations(i.stations, i.radioFavorites);
  const episodes = newEpisodes(i.shows, i.episodes);
  return {
    hero,
    heroResumes: hero !== null && canResume(hero.position, hero.duration),
    recent: videos.filter((v) => v !== hero).slice(0, RECENT_VIDEOS),
    historyPending: i.historyLoading && i.history.length === 0,
    stations: stations.list,
    favouriteHeading: stations.favourite,
    episodes,
    episodesPending:
      i.showsLoading ||
      (i.shows.length > 0 && episodes.length === 0 && i.shows.some((s) => i.episodesStatus[s.feedUrl] === "loading")),
    chips: liveChips(i.channels, i.liveFavorites),
  };
}
