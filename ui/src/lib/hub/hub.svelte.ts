// The lists several screens share, each held once: history, stations, channels, podcasts, the
// partner's catalogues and the episodes of each show.
import { untrack } from "svelte";
import { BackendApi, inShell } from "../api/backend";
import type { ChannelEdit, StationEdit } from "../api/settings";
import type {
  HistoryEntry,
  KboxPodcast,
  LiveChannel,
  PodcastEpisode,
  PodcastShow,
  ReplayCatalogue,
  Station,
} from "../api/types";
import { settings } from "../stores/settings.svelte";
import { errorText } from "../player/address";
import { asList, OUTSIDE_SHELL, Resource } from "./resource.svelte";

export interface ListEdits {
  stationHidden: readonly string[];
  stationEdits: Readonly<Record<string, StationEdit>>;
  channelHidden: readonly string[];
  channelEdits: Readonly<Record<string, ChannelEdit>>;
}

export function stationView(raw: readonly Station[], edits: Pick<ListEdits, "stationHidden" | "stationEdits">): Station[] {
  const hidden = new Set(edits.stationHidden);
  const out: Station[] = [];
  for (const station of raw) {
    if (hidden.has(station.id)) continue;
    const edit = edits.stationEdits[station.id];
    if (!edit) {
      out.push(station);
      continue;
    }
    out.push({
      ...station,
      name: edit.name ? edit.name : station.name,
      genre: edit.genre !== undefined ? edit.genre : station.genre,
    });
  }
  return out;
}

export function channelView(
  raw: readonly LiveChannel[],
  edits: Pick<ListEdits, "channelHidden" | "channelEdits">,
): LiveChannel[] {
  const hidden = new Set(edits.channelHidden);
  const out: LiveChannel[] = [];
  for (const channel of raw) {
    if (hidden.has(channel.id)) continue;
    const edit = edits.channelEdits[channel.id];
    if (!edit) {
      out.push(channel);
      continue;
    }
    out.push({
      ...channel,
      name: edit.name ? edit.name : channel.name,
      number: edit.number !== undefined && edit.number > 0 ? edit.number : channel.number,
    });
  }
  return out;
}

export type EpisodesStatus = "loading" | "ready" | "error";

// An episode's state is kept by its id, so a list that repeats an id keeps its first row.
function firstOfEachId(list: readonly PodcastEpisode[]): PodcastEpisode[] {
  const seen = new Set<string>();
  return list.filter((episode) => !seen.has(episode.id) && (seen.add(episode.id), true));
}

const newestFirst = (a: PodcastEpisode, b: PodcastEpisode) => (b.pubDate ?? 0) - (a.pubDate ?? 0);

export class Hub {
  readonly history = new Resource<HistoryEntry[]>([], () => BackendApi.history.list(60), { accept: asList });
  readonly stations = new Resource<Station[], Station[]>([], () => BackendApi.radio.stations(), {
    accept: asList,
    view: (raw) => stationView(raw, settings.value),
  });
  readonly channels = new Resource<LiveChannel[], LiveChannel[]>([], () => BackendApi.live.channels(), {
    accept: asList,
    view: (raw) => channelView(raw, settings.value),
  });
  readonly podcasts = new Resource<PodcastShow[]>([], () => BackendApi.podcast.list(), { accept: asList });
  readonly catalog = new Resource<KboxPodcast[]>([], () => BackendApi.kbox.podcasts(), { accept: asList });
  readonly replay = new Resource<ReplayCatalogue>({ shows: [], films: [] }, () => BackendApi.kbox.replay());
  episodes = $state.raw<Record<string, PodcastEpisode[]>>({});
  episodesStatus = $state.raw<Record<string, EpisodesStatus>>({});
  #episodeLoads = new Map<string, { load: Promise<void>; opened: boolean }>();
  readonly newEpisodeCount = $derived(
    this.podcasts.data.reduce((sum, show) => sum + (show.newCount > 0 ? show.newCount : 0), 0),
  );

  constructor(
    private readonly fetchEpisodes: (feedUrl: string, opened: boolean) => Promise<PodcastEpisode[]> = (feedUrl, opened) =>
      BackendApi.podcast.episodes(feedUrl, opened),
    private readonly canRun: () => boolean = () => inShell,
  ) {}

  // One request per show at a time: a screen that asks again while the feed is being fetched
  // shares the running load. Untracked, so an effect that calls it does not depend on the
  // status it writes.
  loadEpisodes(feedUrl: string, force = false): Promise<void> {
    return untrack(() => this.#startEpisodes(feedUrl, force, false));
  }

  // The list the user opens, which marks its episodes as seen: asked after a running preload,
  // whose fresh answer the backend then serves from its store.
  openEpisodes(feedUrl: string): Promise<void> {
    return untrack(() => this.#startEpisodes(feedUrl, true, true));
  }

  #startEpisodes(feedUrl: string, force: boolean, opened: boolean): Promise<void> {
    const running = this.#episodeLoads.get(feedUrl);
    if (running && (!force || (opened && running.opened))) return running.load;
    if (!running && !force && this.episodesStatus[feedUrl] === "ready") return Promise.resolve();
    const load = running
      ? running.load.then(() => this.#loadEpisodes(feedUrl, opened))
      : this.#loadEpisodes(feedUrl, opened);
    const entry = { load, opened };
    this.#episodeLoads.set(feedUrl, entry);
    void load.finally(() => {
      if (this.#episodeLoads.get(feedUrl) === entry) this.#episodeLoads.delete(feedUrl);
    });
    return load;
  }

  async #loadEpisodes(feedUrl: string, opened: boolean): Promise<void> {
    if (this.episodesStatus[feedUrl] !== "ready") this.#setStatus(feedUrl, "loading");
    try {
      if (!this.canRun()) throw new Error(OUTSIDE_SHELL);
      const list = firstOfEachId(asList<PodcastEpisode>(await this.fetchEpisodes(feedUrl, opened)));
      this.episodes = { ...this.episodes, [feedUrl]: list.sort(newestFirst) };
      this.#setStatus(feedUrl, "ready");
    } catch (error) {
      console.warn("podcast episodes failed", errorText(error));
      this.#setStatus(feedUrl, "error");
    }
  }

  #setStatus(feedUrl: string, status: EpisodesStatus): void {
    this.episodesStatus = { ...this.episodesStatus, [feedUrl]: status };
  }

  patchEpisode(feedUrl: string, id: string, patch: Partial<PodcastEpisode>): void {
    const list = this.episodes[feedUrl];
    if (!list) return;
    this.episodes = {
      ...this.episodes,
      [feedUrl]: list.map((episode) => (episode.id === id ? { ...episode, ...patch } : episode)),
    };
  }

  patchPodcast(show: Partial<PodcastShow> & { feedUrl: string }): void {
    this.podcasts.set(this.podcasts.raw.map((s) => (s.feedUrl === show.feedUrl ? { ...s, ...show } : s)));
  }
}

export const hub = new Hub();

export class HubUi {
  folder = $state<string | null>(null);
  podcast = $state<string | null>(null);
  radioTab = $state("kbox");
  liveTab = $state("live");
}

export const hubUi = new HubUi();
