// The desktop's media overlay: the text and picture of what plays, its previous, next and stop
// buttons, and its volume.
import { untrack } from "svelte";
import { BackendApi, inShell } from "../../api/backend";
import type { Dispose, LiveChannel, MediaSessionMeta, PodcastEpisode, PodcastShow, MediaAction } from "../../api/types";
import { hub as hubStore } from "../../hub/hub.svelte";
import { play as playStore, stepTarget, type NowEpisode } from "../../hub/play.svelte";
import { artKeyOf } from "../../music/library";
import { isAbsolutePath, isLocalAddress, pathFlavour, type PathFlavour } from "../../paths";
import { settings as settingsStore } from "../../stores/settings.svelte";
import { hooks } from "../hooks";
import { playerActions } from "../../player/actions.svelte";
import { player as playerStore, type MediaKind } from "../../player/player.svelte";
import { neighbourEpisode } from "./podcastRules";

export interface SessionPlayer {
  readonly url: string | null;
  readonly title: string;
  readonly source: string;
  readonly artwork: string | undefined;
  readonly icyTitle: string;
  readonly kind: MediaKind;
}

const WEB = /^https?:\/\//i;
const FILE = /^file:/i;
const DATA = /^data:/i;

export function artworkFor(artwork: string | undefined, flavour: PathFlavour): string | undefined {
  if (!artwork) return undefined;
  if (WEB.test(artwork) || DATA.test(artwork) || FILE.test(artwork) || isAbsolutePath(artwork, flavour)) return artwork;
  if (artKeyOf(artwork) !== null) return artwork;
  return undefined;
}

export function sessionMeta(p: SessionPlayer, flavour: PathFlavour): MediaSessionMeta {
  if (p.url === null) return { title: "", artist: "" };
  const stream = p.kind === "radio" ? p.icyTitle.trim() : "";
  const meta: MediaSessionMeta =
    stream !== "" ? { title: stream, artist: p.title } : { title: p.title, artist: p.source };
  const artwork = artworkFor(p.artwork, flavour);
  if (artwork !== undefined) meta.artwork = artwork;
  meta.kind = p.kind;
  return meta;
}

export interface SessionDeps {
  player: SessionPlayer;
  flavour: () => PathFlavour;
  send: (meta: MediaSessionMeta) => Promise<unknown>;
  artFile: (key: string) => Promise<string | null>;
  // Whether next and previous find anything for what plays now; unsaid when absent.
  steps?: () => Promise<Pick<MediaSessionMeta, "canNext" | "canPrevious">>;
}

// Sends metadata whose text differs from the last sent; a cover of the music library goes as
// its file, unless newer metadata was made while its file was asked.
export function sessionSender(d: Pick<SessionDeps, "send" | "artFile">): (meta: MediaSessionMeta) => void {
  let last = "";
  let made = 0;
  return (meta) => {
    const text = JSON.stringify(meta);
    if (text === last) return;
    last = text;
    const mine = ++made;
    const key = artKeyOf(meta.artwork);
    if (key === null) {
      d.send(meta).catch(() => {});
      return;
    }
    d.artFile(key)
      .catch(() => null)
      .then((file) => {
        if (mine !== made) return;
        const { artwork: _cover, ...rest } = meta;
        d.send(typeof file === "string" && file !== "" ? { ...rest, artwork: file } : rest).catch(() => {});
      });
  };
}

// Sends each metadata with what next and previous find for it; an answer overtaken by what
// plays next is dropped.
export function sessionPusher(d: Pick<SessionDeps, "send" | "artFile" | "steps">, playing: () => boolean): (meta: MediaSessionMeta) => void {
  const push = sessionSender(d);
  let made = 0;
  return (meta) => {
    const mine = ++made;
    const steps = d.steps;
    if (!steps || !playing()) {
      push(meta);
      return;
    }
    void steps()
      .catch(() => ({}))
      .then((known) => {
        if (mine === made) push({ ...meta, ...known });
      });
  };
}

export function watchSession(d: SessionDeps): Dispose {
  const push = sessionPusher(d, () => d.player.url !== null);
  return $effect.root(() => {
    $effect(() => {
      const meta = sessionMeta(
        {
          url: d.player.url,
          title: d.player.title,
          source: d.player.source,
          artwork: d.player.artwork,
          icyTitle: d.player.icyTitle,
          kind: d.player.kind,
        },
        d.flavour(),
      );
      untrack(() => push(meta));
    });
  });
}

export interface ActionDeps {
  player: Pick<SessionPlayer, "url" | "kind">;
  stop: () => void;
  stepStation: (step: number) => Promise<void>;
  nowEpisode: NowEpisode;
  episodes: () => Readonly<Record<string, PodcastEpisode[]>>;
  shows: () => readonly PodcastShow[];
  playEpisode: (episode: PodcastEpisode, show: PodcastShow) => Promise<void>;
  channels: () => readonly LiveChannel[];
  playChannel: (channel: LiveChannel, stayOnPage: boolean) => Promise<void>;
  liveInline: () => boolean;
  nextFile: () => Promise<void>;
  prevFile: () => Promise<void>;
  // Whether a step finds a station, or a file (the play queue's, else the folder's).
  hasStation?: (step: 1 | -1) => boolean;
  hasFile?: (step: 1 | -1) => Promise<boolean>;
}

// The channel a step reaches among the working ones, wrapping; from outside the list the first
// (forward) or the last (back).
export function channelStep(list: readonly LiveChannel[], url: string | null, step: 1 | -1): LiveChannel | null {
  const working = list.filter((c) => c.status !== "down");
  if (working.length === 0) return null;
  const at = working.findIndex((c) => c.streamUrl === url);
  if (at < 0) return (step > 0 ? working[0] : working[working.length - 1]) ?? null;
  const n = working.length;
  return working[(((at + step) % n) + n) % n] ?? null;
}

export async function mediaAction(d: ActionDeps, action: MediaAction | string): Promise<void> {
  if (action === "stop") {
    d.stop();
    return;
  }
  if (d.player.url === null) return;
  const step = action === "next" ? 1 : -1;
  switch (d.player.kind) {
    case "radio":
      await d.stepStation(step);
      return;
    case "podcast": {
      const now = d.nowEpisode;
      const episode = neighbourEpisode(d.episodes()[now.feedUrl] ?? [], now.id, step > 0 ? "next" : "previous");
      const show = d.shows().find((s) => s.feedUrl === now.feedUrl);
      if (episode && show) await d.playEpisode(episode, show);
      return;
    }
    case "live": {
      const channel = channelStep(d.channels(), d.player.url, step);
      if (channel) await d.playChannel(channel, d.liveInline());
      return;
    }
    default:
      await (step > 0 ? d.nextFile() : d.prevFile());
  }
}

// Whether mediaAction's "next" (1) or "previous" (-1) would play anything.
export async function hasStep(d: ActionDeps, step: 1 | -1): Promise<boolean> {
  const url = d.player.url;
  if (url === null) return false;
  switch (d.player.kind) {
    case "radio":
      return d.hasStation ? d.hasStation(step) : true;
    case "podcast": {
      const now = d.nowEpisode;
      const episode = neighbourEpisode(d.episodes()[now.feedUrl] ?? [], now.id, step > 0 ? "next" : "previous");
      return episode !== null && d.shows().some((s) => s.feedUrl === now.feedUrl);
    }
    case "live": {
      const channel = channelStep(d.channels(), url, step);
      return channel !== null && channel.streamUrl !== url;
    }
    default:
      return d.hasFile ? d.hasFile(step) : true;
  }
}

export async function stepsOf(d: ActionDeps): Promise<Pick<MediaSessionMeta, "canNext" | "canPrevious">> {
  const [canNext, canPrevious] = await Promise.all([hasStep(d, 1), hasStep(d, -1)]);
  return { canNext, canPrevious };
}

export interface MediaSessionDeps {
  inShell: boolean;
  session: SessionDeps;
  actions: ActionDeps;
  onAction: (handler: (action: MediaAction) => void) => Promise<Dispose>;
  onVolume: (handler: (percent: number) => void) => Promise<Dispose>;
  // The page's own volume change: the engine and the saved setting.
  setVolume: (percent: number) => void;
}

export async function startMediaSession(d: MediaSessionDeps): Promise<Dispose> {
  if (!d.inShell) return () => {};
  const release = await d.onAction((action) => void mediaAction(d.actions, action).catch(() => {}));
  const releaseVolume = await d.onVolume((percent) => {
    if (typeof percent === "number" && Number.isFinite(percent)) d.setVolume(percent);
  });
  const stop = watchSession(d.session);
  return () => {
    release();
    releaseVolume();
    stop();
  };
}

function stationStep(step: 1 | -1): boolean {
  const current = playStore.currentStation();
  const target = stepTarget(hubStore.stations.data, settingsStore.value.radioFavorites ?? [], current, step);
  return target !== null && target.id !== current?.id;
}

async function fileStep(step: 1 | -1): Promise<boolean> {
  const queued = hooks.queueHas?.(step);
  if (typeof queued === "boolean") return queued;
  const url = playerStore.url;
  if (!url || !isLocalAddress(url)) return false;
  const neighbour = await (step > 0 ? BackendApi.library.next(url) : BackendApi.library.previous(url)).catch(() => null);
  return typeof neighbour === "string" && neighbour !== "";
}

export const mediaSession = () => {
  const actions: ActionDeps = {
    player: playerStore,
    stop: () => playerActions.stop(),
    stepStation: (step) => playStore.stepStation(step),
    nowEpisode: playStore.nowEpisode,
    episodes: () => hubStore.episodes,
    shows: () => hubStore.podcasts.data,
    playEpisode: (episode, show) => playStore.playEpisode(episode, show),
    channels: () => hubStore.channels.data,
    playChannel: (channel, stay) => playStore.playChannel(channel, stay),
    liveInline: () => playStore.liveInline(),
    nextFile: () => playerActions.nextFile(),
    prevFile: () => playerActions.prevFile(),
    hasStation: stationStep,
    hasFile: fileStep,
  };
  return startMediaSession({
    inShell,
    session: {
      player: playerStore,
      flavour: () => pathFlavour(),
      send: (meta) => BackendApi.mediaSession.set(meta),
      artFile: (key) => BackendApi.music.artFile(key),
      steps: () => stepsOf(actions),
    },
    actions,
    onAction: BackendApi.mediaSession.onAction,
    onVolume: BackendApi.mediaSession.onVolume,
    // The desktop shows its own volume: no message in the window.
    setVolume: (percent) => playerActions.setVolume(percent, false),
  });
};
