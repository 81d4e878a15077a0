// The one way every screen starts playback: files picked or dropped, history entries, stations,
// channels, episodes and typed addresses. What is opened, what is refused, and whether the player
// view opens.
import { BackendApi, inShell, shellOp } from "../api/backend";
import type { Args } from "../api/backend";
import type { AssocStatus, HistoryEntry, LaunchAction, LiveChannel, PodcastEpisode, PodcastShow, Station } from "../api/types";
import { hooks } from "../app/hooks";
import { screens } from "../app/screens.svelte";
import { t } from "../i18n/i18n.svelte";
import { AUDIO_EXT, kindFromUrl, PLAYLIST_EXT, VIDEO_EXT } from "../media/extensions";
import { describePlaybackError, errorText, isOnlineVideo, isStreamAddress, isYoutubeAddress } from "../player/address";
import { prepareOpen as prepareOpenDefault } from "../player/folder.svelte";
import { player as playerStore, type MediaKind, type OpenOptions, type PlayerStore } from "../player/player.svelte";
import { osd as osdStore, type Osd } from "../services/osd.svelte";
import { toasts as toastsStore, type Toasts } from "../services/toasts.svelte";
import { nav as navStore, type Nav, type ViewId } from "../stores/nav.svelte";
import { settings as settingsStore, type SettingsStore } from "../stores/settings.svelte";
import { closeAllHoles } from "./hole";
import { hub as hubStore, hubUi as hubUiStore, type Hub, type HubUi } from "./hub.svelte";

export type PlayOptions = Omit<OpenOptions, "prepare" | "history"> & {
  // From a remote directory: played only when it is a network stream.
  remote?: boolean;
};

export interface EpisodePatch {
  played?: boolean;
  position?: number;
}

export interface NowEpisode {
  feedUrl: string;
  id: string;
  url: string;
}

export interface PlayDeps {
  player: PlayerStore;
  nav: Nav;
  settings: SettingsStore;
  toasts: Toasts;
  osd: Osd;
  hub: Hub;
  hubUi: HubUi;
  inShell: boolean;
  prepareOpen: (paths: readonly string[]) => Promise<string[]>;
  dialog: (args: Args) => Promise<unknown>;
  openUrl: (url: string) => Promise<unknown>;
  loadPlayer: () => Promise<unknown>;
  closeHoles: () => Promise<void>;
  onlineVideo: () => ((url: string) => Promise<unknown>) | undefined;
  markEpisode: (feedUrl: string, episodeId: string, patch: EpisodePatch) => Promise<unknown>;
  assocSetup: () => Promise<AssocStatus>;
}

export const retryText = (what: string) => t("{what} — 잠시 뒤 다시 시도해 주세요", { what });

const VIEW_KINDS = new Set(["video", "live"]);
const MEDIA_KINDS = new Set<string>(["video", "audio", "radio", "live", "podcast"]);

// A frequency that holds a letter ("FM 89.1") stands as it is; a bare one gets its unit.
export function stationSource(station: Pick<Station, "frequency" | "genre">): string {
  const frequency = station.frequency?.trim() ?? "";
  if (frequency !== "") return /\p{L}/u.test(frequency) ? frequency : `${frequency} MHz`;
  return station.genre?.trim() ?? "";
}

export function stationSubtitle(station: Pick<Station, "frequency" | "genre" | "country">): string {
  const parts = [station.frequency, station.genre].map((s) => s?.trim() ?? "").filter((s) => s !== "");
  if (parts.length > 0) return parts.join(" · ");
  return station.country?.trim() ?? "";
}

// The station a step reaches: favourites when more than one, else the whole list, wrapping.
export function stepTarget(
  list: readonly Station[],
  favourites: readonly string[],
  current: Station | null,
  step: number,
): Station | null {
  const fav = new Set(favourites);
  const favs = list.filter((s) => fav.has(s.id));
  const candidates = favs.length > 1 ? favs : list;
  if (candidates.length === 0) return null;
  const at = current ? candidates.findIndex((s) => s.id === current.id) : -1;
  if (at < 0) return (step > 0 ? candidates[0] : candidates[candidates.length - 1]) ?? null;
  const n = candidates.length;
  return candidates[(((at + step) % n) + n) % n] ?? null;
}

export function isTyping(event: Pick<Event, "target">): boolean {
  const target = event.target as HTMLElement | null;
  if (!target || typeof target !== "object") return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
}

const WEB_LINK = /^https?:\/\//i;

export class Play {
  readonly nowEpisode = $state<NowEpisode>({ feedUrl: "", id: "", url: "" });
  // Raised by every openFiles: a folder still being scanned when another open came is dropped.
  #openFilesSeq = 0;
  // The last local file opened, for the open dialog's first folder.
  #lastLocal: string | null = null;
  readonly #d: PlayDeps;
  readonly #player: PlayerStore;
  readonly #nav: Nav;
  readonly #toasts: Toasts;

  constructor(d: PlayDeps) {
    this.#d = d;
    const { player, nav, toasts } = d;
    this.#player = player;
    this.#nav = nav;
    this.#toasts = toasts;
    // A failed open that left the page where it was (a broken song) is said, as the bar hides.
    player.onLoadFailed((error) => {
      if (nav.playerOpen || nav.playerOnly) return;
      toasts.show(describePlaybackError(error, player.url).title);
    });
    player.onListCut(() => toasts.show(t("재생 목록이 너무 길거나 자기 자신을 담고 있어서 일부만 열었어요")));
  }

  #prepareStep(url: string): (() => Promise<unknown>) | undefined {
    const ensure = this.#d.onlineVideo();
    return ensure ? () => ensure(url) : undefined;
  }

  #refuse(url: string): boolean {
    if (isStreamAddress(url)) return false;
    console.warn("refusing non-network stream URL", url);
    this.#toasts.show(t("재생할 수 없는 주소예요"));
    return true;
  }

  async showPlayer(): Promise<void> {
    await this.#d.closeHoles();
    await this.#d.loadPlayer().catch(() => {});
    this.#nav.openPlayer();
  }

  async openFiles(paths: readonly string[]): Promise<void> {
    const mine = ++this.#openFilesSeq;
    this.#lastLocal = paths.find((path) => path.startsWith("/")) ?? this.#lastLocal;
    const before = this.#player.openSeq;
    let list: string[];
    try {
      list = await this.#d.prepareOpen(paths);
    } catch {
      list = [...paths];
    }
    if (mine !== this.#openFilesSeq || this.#player.openSeq !== before) return;
    const first = list[0];
    if (first === undefined) return;
    const opening = this.#player.open(first, { prepare: this.#prepareStep(first) }).then(
      () => null,
      (error: unknown) => error,
    );
    if (kindFromUrl(first) === "video" || this.#nav.playerOnly) await this.showPlayer();
    const failure = await opening;
    if (failure !== null) {
      const player = this.#player;
      if (player.url === first && player.error === null) player.error = errorText(failure);
      this.#toasts.show(retryText(t("파일을 열지 못했어요")));
    }
  }

  async pickAndOpenFiles(): Promise<void> {
    if (!this.#d.inShell) {
      this.#toasts.show(t("앱에서만 파일을 열 수 있어요"));
      return;
    }
    let chosen: unknown;
    try {
      chosen = await this.#d.dialog({
        multiple: true,
        title: t("파일 열기"),
        // The folder of what was opened last, else the Videos folder.
        ...(this.#lastLocal !== null ? { defaultPath: this.#lastLocal } : {}),
        startIn: "videos",
        filters: [
          { name: t("영상과 음악"), extensions: [...VIDEO_EXT, ...AUDIO_EXT, ...PLAYLIST_EXT] },
          { name: t("모든 파일"), extensions: ["*"] },
        ],
      });
    } catch {
      this.#toasts.show(retryText(t("파일을 열지 못했어요")));
      return;
    }
    const paths = (Array.isArray(chosen) ? chosen : typeof chosen === "string" ? [chosen] : []).filter(
      (p): p is string => typeof p === "string" && p !== "",
    );
    if (paths.length > 0) await this.openFiles(paths);
  }

  async pickFolder(): Promise<string | null> {
    if (!this.#d.inShell) {
      this.#toasts.show(t("앱에서만 폴더를 고를 수 있어요"));
      return null;
    }
    try {
      const chosen = await this.#d.dialog({
        directory: true,
        multiple: false,
        title: t("폴더 추가"),
        defaultPath: this.#d.settings.value.folders?.at(-1),
        startIn: "videos",
      });
      const folder = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof folder !== "string" || folder === "") return null;
      const folders = this.#d.settings.value.folders ?? [];
      if (!folders.includes(folder)) await this.#d.settings.update({ folders: [...folders, folder] });
      return folder;
    } catch {
      this.#toasts.show(retryText(t("폴더를 추가하지 못했어요")));
      return null;
    }
  }

  async runLaunchAction(action: LaunchAction): Promise<void> {
    if (action.kind === "openDialog") await this.pickAndOpenFiles();
    else if (action.kind === "view") this.#nav.go(action.view as ViewId);
  }

  async playUrl(url: string, options: PlayOptions = {}, stayOnPage = false): Promise<void> {
    const { remote, ...open } = options;
    if (remote && this.#refuse(url)) return;
    try {
      const video =
        open.kind === undefined || open.kind === "video" || (isYoutubeAddress(url) && isOnlineVideo(url));
      const opening = this.#player.open(url, { ...open, prepare: video ? this.#prepareStep(url) : undefined });
      const settled = opening.then(
        () => null,
        (error: unknown) => error,
      );
      if (!stayOnPage && (VIEW_KINDS.has(this.#player.kind) || this.#nav.playerOnly)) await this.showPlayer();
      const failure = await settled;
      if (failure !== null) throw failure;
      await this.#d.hub.history.load(true);
    } catch {
      this.#toasts.show(retryText(t("재생하지 못했어요")));
    }
  }

  historyOptions(entry: HistoryEntry): PlayOptions {
    return {
      title: entry.title,
      kind: MEDIA_KINDS.has(entry.kind) ? (entry.kind as MediaKind) : undefined,
      source: entry.source,
      artwork: entry.artwork,
    };
  }

  playHistory(entry: HistoryEntry): Promise<void> {
    return this.playUrl(entry.url, { ...this.historyOptions(entry), resume: true });
  }

  async playStation(station: Station): Promise<void> {
    if (this.#refuse(station.streamUrl)) return;
    await this.playUrl(station.streamUrl, {
      kind: "radio",
      title: station.name,
      artwork: station.favicon || undefined,
      source: stationSource(station),
    });
  }

  async playChannel(channel: LiveChannel, stayOnPage = false): Promise<void> {
    if (this.#refuse(channel.streamUrl)) return;
    await this.playUrl(
      channel.streamUrl,
      { kind: "live", title: channel.name, source: channel.category, artwork: channel.logo || undefined },
      stayOnPage,
    );
  }

  async playEpisode(episode: PodcastEpisode, show: Pick<PodcastShow, "feedUrl" | "title" | "artwork" | "speed">): Promise<void> {
    if (this.#refuse(episode.audioUrl)) return;
    if (!this.#player.eof) this.syncEpisodeProgress();
    // A downloaded file is ours; only the feed's address is checked.
    const url = episode.localPath || episode.audioUrl;
    this.nowEpisode.feedUrl = show.feedUrl;
    this.nowEpisode.id = episode.id;
    this.nowEpisode.url = url;
    const options: PlayOptions = {
      kind: "podcast",
      title: episode.title,
      source: show.title,
      artwork: show.artwork || undefined,
      historyUrl: episode.audioUrl,
    };
    if (show.speed && show.speed !== 1) options.speed = show.speed;
    if (episode.played) options.start = 0;
    else if (episode.position > 0) options.start = episode.position;
    await this.playUrl(url, options);
  }

  syncEpisodeProgress(atEnd = false): void {
    const now = this.nowEpisode;
    const player = this.#player;
    if (!now.feedUrl || player.url !== now.url || player.kind !== "podcast" || player.loading) return;
    const ended = atEnd && (player.eof || (player.duration > 0 && player.duration - player.now() <= 30));
    const patch: EpisodePatch = ended ? { played: true, position: 0 } : { position: player.now() };
    this.#d.hub.patchEpisode(now.feedUrl, now.id, patch);
    this.#d.markEpisode(now.feedUrl, now.id, patch).catch(() => {});
  }

  isFavStation(id: string): boolean {
    return (this.#d.settings.value.radioFavorites ?? []).includes(id);
  }

  async toggleFavStation(station: Station): Promise<void> {
    const favs = this.#d.settings.value.radioFavorites ?? [];
    const had = favs.includes(station.id);
    await this.#d.settings.update({ radioFavorites: had ? favs.filter((id) => id !== station.id) : [...favs, station.id] });
    this.#toasts.show(
      had
        ? t("{name:을} 즐겨찾기에서 뺐어요", { name: station.name })
        : t("{name:을} 즐겨찾기에 추가했어요", { name: station.name }),
    );
  }

  async toggleFavChannel(channel: LiveChannel): Promise<void> {
    const favs = this.#d.settings.value.liveFavorites ?? [];
    await this.#d.settings.update({
      liveFavorites: favs.includes(channel.id) ? favs.filter((id) => id !== channel.id) : [...favs, channel.id],
    });
  }

  currentStation(): Station | null {
    if (this.#player.kind !== "radio" || this.#player.url === null) return null;
    return this.#d.hub.stations.data.find((s) => s.streamUrl === this.#player.url) ?? null;
  }

  isCurrentChannel(channel: LiveChannel): boolean {
    const player = this.#player;
    return player.kind === "live" && player.url === channel.streamUrl && (player.loading || !player.idle);
  }

  liveInline(): boolean {
    return (
      this.#d.settings.value.liveClick !== "full" &&
      !this.#nav.playerOpen &&
      !this.#nav.mini &&
      this.#nav.view === "live" &&
      this.#d.hubUi.liveTab === "live"
    );
  }

  async stepStation(step: number): Promise<void> {
    const favourites = this.#d.settings.value.radioFavorites ?? [];
    const target = stepTarget(this.#d.hub.stations.data, favourites, this.currentStation(), step);
    if (target) await this.playStation(target);
  }

  async setupFileAssociation(): Promise<AssocStatus | null> {
    if (!this.#d.inShell) return null;
    const say = (text: string) =>
      this.#nav.playerOpen ? this.#d.osd.show("info", text, 900) : this.#toasts.show(text, undefined, 6000);
    try {
      const status = await this.#d.assocSetup();
      say(t("열린 Windows 설정에서 ‘기본값으로 설정’을 누르면 끝나요"));
      return status;
    } catch (error) {
      console.error("file association setup failed", error);
      say(t("파일 연결을 준비하지 못했어요 — 설정 › 일반에서 다시 시도해 주세요"));
      return null;
    }
  }

  async openExternal(url: string): Promise<void> {
    try {
      await this.#d.openUrl(url);
    } catch (error) {
      console.warn("open link failed", error);
    }
  }

  // Links that come from a directory (a station's home page): web addresses only.
  async openRemoteLink(url: string): Promise<void> {
    const link = url.trim();
    if (!WEB_LINK.test(link)) {
      console.warn("refusing non-web link", link);
      return;
    }
    await this.openExternal(link);
  }
}

export const play = new Play({
  player: playerStore,
  nav: navStore,
  settings: settingsStore,
  toasts: toastsStore,
  osd: osdStore,
  hub: hubStore,
  hubUi: hubUiStore,
  inShell,
  prepareOpen: prepareOpenDefault,
  dialog: (args) => shellOp("dialog", "open", args),
  openUrl: (url) => shellOp("opener", "open_url", { url }),
  loadPlayer: () => screens.player.load(),
  closeHoles: () => closeAllHoles(),
  onlineVideo: () => hooks.ensureOnlineVideo,
  markEpisode: (feedUrl, episodeId, patch) => BackendApi.podcast.markEpisode(feedUrl, episodeId, patch),
  assocSetup: () => BackendApi.assoc.setup(),
});
