// Episode downloads as the page sees them, and the tracker of the backend's podcast events:
// download progress and shows the podcast loop updated.
import { BackendApi } from "../../api/backend";
import type { Dispose, PodcastDownload, PodcastEpisode, PodcastShow } from "../../api/types";
import { hub as hubStore, type Hub } from "../../hub/hub.svelte";
import { t } from "../../i18n/i18n.svelte";
import { player as playerStore } from "../../player/player.svelte";
import { toasts as toastsStore, type Toasts } from "../../services/toasts.svelte";
import { isPlayingEpisode, type Progress } from "./podcastRules";

export const REFRESH_DELAY_MS = 400;

export type EpisodeRef = Pick<PodcastEpisode, "feedUrl" | "id"> & Partial<Pick<PodcastEpisode, "audioUrl" | "localPath">>;

export interface EpisodeDownloadsDeps {
  hub: Pick<Hub, "patchEpisode" | "podcasts">;
  toasts: Pick<Toasts, "show">;
  player: { readonly url: string | null; readonly idle: boolean };
  download: (feedUrl: string, episodeId: string) => Promise<unknown>;
  cancel: (feedUrl: string, episodeId: string) => Promise<unknown>;
  remove: (feedUrl: string, episodeId: string) => Promise<unknown>;
}

export const downloadKey = (feedUrl: string, episodeId: string) => `${feedUrl}\n${episodeId}`;

export class EpisodeDownloads {
  active = $state.raw<ReadonlyMap<string, Progress>>(new Map());
  #refresh: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly d: EpisodeDownloadsDeps) {}

  #set(key: string, progress: Progress | null): void {
    const next = new Map(this.active);
    if (progress) next.set(key, progress);
    else next.delete(key);
    this.active = next;
  }

  progress(episode: EpisodeRef): Progress | undefined {
    return this.active.get(downloadKey(episode.feedUrl, episode.id));
  }

  async start(episode: EpisodeRef): Promise<void> {
    const key = downloadKey(episode.feedUrl, episode.id);
    if (this.active.has(key)) return;
    this.#set(key, { received: 0, total: 0 });
    try {
      await this.d.download(episode.feedUrl, episode.id);
    } catch (error) {
      this.#set(key, null);
      console.warn("download", error);
      this.d.toasts.show(t("에피소드를 저장하지 못했어요"));
    }
  }

  cancel(episode: EpisodeRef): void {
    this.#set(downloadKey(episode.feedUrl, episode.id), null);
    this.d.cancel(episode.feedUrl, episode.id).catch(() => {});
  }

  async remove(episode: EpisodeRef): Promise<void> {
    const file = episode.localPath;
    const playing =
      isPlayingEpisode(this.d.player.url, { audioUrl: episode.audioUrl ?? "", localPath: file }) && !this.d.player.idle;
    if (file && playing) {
      this.d.toasts.show(t("재생 중인 에피소드는 지울 수 없어요"));
      return;
    }
    this.d.hub.patchEpisode(episode.feedUrl, episode.id, { localPath: undefined });
    try {
      await this.d.remove(episode.feedUrl, episode.id);
      this.d.toasts.show(t("저장한 에피소드를 지웠어요"));
    } catch (error) {
      this.d.hub.patchEpisode(episode.feedUrl, episode.id, { localPath: file });
      this.d.toasts.show(typeof error === "string" && error !== "" ? error : t("지우지 못했어요"));
    }
  }

  apply(event: PodcastDownload): void {
    const key = downloadKey(event.feedUrl, event.episodeId);
    switch (event.state) {
      case "progress":
        this.#set(key, { received: event.received, total: event.total });
        return;
      case "done":
        this.#set(key, null);
        this.d.hub.patchEpisode(event.feedUrl, event.episodeId, { localPath: event.localPath });
        this.#scheduleRefresh();
        return;
      case "deleted":
        this.d.hub.patchEpisode(event.feedUrl, event.episodeId, { localPath: undefined });
        this.#scheduleRefresh();
        return;
      case "cancelled":
        this.#set(key, null);
        return;
      case "error":
        this.#set(key, null);
        this.d.toasts.show(
          event.error ? t("에피소드를 저장하지 못했어요 · {error}", { error: event.error }) : t("에피소드를 저장하지 못했어요"),
        );
        return;
      default:
        this.#scheduleRefresh();
    }
  }

  // One reload of the show list after a burst of events.
  #scheduleRefresh(): void {
    clearTimeout(this.#refresh);
    this.#refresh = setTimeout(() => {
      this.#refresh = undefined;
      void this.d.hub.podcasts.load(true);
    }, REFRESH_DELAY_MS);
  }

  dispose(): void {
    clearTimeout(this.#refresh);
    this.#refresh = undefined;
  }
}

export const episodeDownloads = new EpisodeDownloads({
  hub: hubStore,
  toasts: toastsStore,
  player: playerStore,
  download: (feedUrl, id) => BackendApi.podcast.download(feedUrl, id),
  cancel: (feedUrl, id) => BackendApi.podcast.cancelDownload(feedUrl, id),
  remove: (feedUrl, id) => BackendApi.podcast.deleteDownload(feedUrl, id),
});

export interface PodcastTrackerDeps {
  downloads: Pick<EpisodeDownloads, "apply" | "dispose">;
  hub: Pick<Hub, "podcasts" | "episodesStatus" | "loadEpisodes">;
  onDownload: (handler: (event: PodcastDownload) => void) => Promise<Dispose>;
  onUpdated: (handler: (shows: unknown) => void) => Promise<Dispose>;
  running: () => Promise<unknown>;
}

// Listens to downloads and to shows the podcast loop updated, then catches up on downloads that
// ran before the page (re)loaded.
export async function startPodcastTracker(d: PodcastTrackerDeps): Promise<Dispose> {
  const releases: Dispose[] = [];
  const dispose = () => {
    for (const release of releases.splice(0)) release();
  };
  try {
    releases.push(await d.onDownload((event) => d.downloads.apply(event)));
    releases.push(
      await d.onUpdated((shows) => {
        if (!Array.isArray(shows)) return;
        d.hub.podcasts.set(shows as PodcastShow[]);
        for (const show of shows as PodcastShow[])
          if (d.hub.episodesStatus[show.feedUrl] === "ready") void d.hub.loadEpisodes(show.feedUrl, true);
      }),
    );
  } catch (error) {
    dispose();
    throw error;
  }
  try {
    const list = await d.running();
    if (Array.isArray(list)) for (const event of list as PodcastDownload[]) d.downloads.apply(event);
  } catch {
    // downloads that ran before simply show once their next event comes
  }
  return () => {
    dispose();
    d.downloads.dispose();
  };
}

export const podcastDownloads = () =>
  startPodcastTracker({
    downloads: episodeDownloads,
    hub: hubStore,
    onDownload: BackendApi.podcast.onDownload,
    onUpdated: (handler) => BackendApi.podcast.onUpdated(handler),
    running: () => BackendApi.podcast.downloads(),
  });
