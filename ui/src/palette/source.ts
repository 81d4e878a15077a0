// The palette's rows read the page's own stores and run the page's own actions.
import { inShell } from "../lib/api/backend";
import { hub } from "../lib/hub/hub.svelte";
import { play } from "../lib/hub/play.svelte";
import { t } from "../lib/i18n/i18n.svelte";
import { playerActions } from "../lib/player/actions.svelte";
import { player } from "../lib/player/player.svelte";
import { sleepTimer } from "../lib/player/sleep.svelte";
import { windowModes } from "../lib/player/windowState.svelte";
import { toasts } from "../lib/services/toasts.svelte";
import { nav } from "../lib/stores/nav.svelte";
import { settings } from "../lib/stores/settings.svelte";
import type { PaletteActions, PaletteSource } from "./entries";

const act: PaletteActions = {
  playUrl: (url) => void play.playUrl(url),
  togglePause: () => playerActions.togglePause(),
  setSpeed: (x) => playerActions.setSpeed(x),
  skip: (delta) => playerActions.skip(delta),
  stop: () => playerActions.stop(),
  sleepToggle: (minutes) => (sleepTimer.active ? sleepTimer.cancel() : sleepTimer.start(minutes)),
  setSub: (id) => player.setSub(id),
  screenshot: () => {
    player.screenshot().then(
      () => toasts.show(t("스크린샷을 저장했어요")),
      () => toasts.show(t("스크린샷을 찍지 못했어요")),
    );
  },
  showPlayer: () => void play.showPlayer(),
  mini: () => {
    void play.showPlayer().then(() => windowModes.enterMini());
  },
  fullscreen: () => {
    if (inShell) windowModes.toggleFullscreen().catch((error: unknown) => console.error("full screen failed", error));
  },
  openFile: () => void play.pickAndOpenFiles(),
  go: (view) => nav.go(view),
  flip: (key, title) => {
    const was = settings.value[key] === true;
    void settings.update({ [key]: !was });
    toasts.show(was ? t("{setting} 껐어요", { setting: title }) : t("{setting} 켰어요", { setting: title }));
  },
  playStation: (station) => void play.playStation(station),
  playChannel: (channel) => void play.playChannel(channel),
  playHistory: (entry) => void play.playHistory(entry),
};

// Read inside a derivation, so the rows follow what they show (never the playing time).
export function paletteSource(): PaletteSource {
  return {
    player: {
      url: player.url,
      idle: player.idle,
      paused: player.paused,
      kind: player.kind,
      hasVideo: player.hasVideo,
      subTracks: player.subTracks,
      sid: player.sid,
    },
    playerOpen: nav.playerOpen,
    settings: settings.value,
    sleep: { active: sleepTimer.active, label: sleepTimer.label },
    stations: hub.stations.data,
    channels: hub.channels.data,
    history: hub.history.data,
    act,
  };
}
