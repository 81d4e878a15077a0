// The desktop's media overlay: the text and picture of what plays, its previous, next and stop
// buttons, and its volume.
import { untrack } from "svelte";
import { BackendApi, inShell } from "../../api/backend";
import type { Dispose, LiveChannel, MediaSessionMeta, PodcastEpisode, PodcastShow, SmtcAction } from "../../api/types";
import { hub as hubStore } from "../../hub/hub.svelte";
import { play as playStore, type NowEpisode } from "../../hub/play.svelte";
import { artKeyOf } from "../../music/library";
import { isAbsolutePath, pathFlavour, type PathFlavour } from "../../paths";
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

export function watchSession(d: SessionDeps): Dispose {
  const push = sessionSender(d);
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

export async function smtcAction(d: ActionDeps, action: SmtcAction | string): Promise<void> {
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

export interface MediaSessionDeps {
  inShell: boolean;
  session: SessionDeps;
  actions: ActionDeps;
  onAction: (handler: (action: SmtcAction) => void) => Promise<Dispose>;
  onVolume: (handler: (percent: number) => void) => Promise<Dispose>;
  // The page's own volume change: the engine and the saved setting.
  setVolume: (percent: number) => void;
}

export async function startMediaSession(d: MediaSessionDeps): Promise<Dispose> {
  if (!d.inShell) return () => {};
  const release = await d.onAction((action) => void smtcAction(d.actions, action).catch(() => {}));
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

export const mediaSession = () =>
  startMediaSession({
    inShell,
    session: {
      player: playerStore,
      flavour: () => pathFlavour(),
      send: (meta) => BackendApi.mediaSession.set(meta),
      artFile: (key) => BackendApi.music.artFile(key),
    },
    actions: {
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
    },
    onAction: BackendApi.mediaSession.onAction,
    onVolume: BackendApi.mediaSession.onVolume,
    // The desktop shows its own volume: no message in the window.
    setVolume: (percent) => playerActions.setVolume(percent, false),
  });
