// The features the first screen does not use, registered once the window shows (start-up loads
// this module through the "laterFeatures" hook before it starts its trackers, and every screen
// waits for it): the player's actions, keys and window modes, the engine settings, the
// background trackers and the music library with its playlists and play queue.
import { contribute, provide, registerDebug, registerTracker } from "./lib/app/hooks";
import { nav } from "./lib/stores/nav.svelte";
import { installFrameTickerGate } from "./lib/player/gate.svelte";
import { installPlayerSettings, pushPlayerSettings } from "./lib/player/playerSettings";
import { installMarks } from "./lib/player/marks.svelte";
import { installSamiSplit } from "./lib/player/subtitles.svelte";
import { windowModes } from "./lib/player/windowState.svelte";
import { sideInset } from "./lib/player/layout";
import { playerUi } from "./lib/player/actions.svelte";
import { helpGroups, installKeys, playerKeyLabel } from "./lib/app/keys";
import { setKeymap } from "./lib/app/seekSteps";

provide("pushEngineSettings", () => pushPlayerSettings());
registerTracker("engineSettings", installPlayerSettings);
registerTracker("frameTickerGate", installFrameTickerGate);
registerTracker("subLines", installSamiSplit);
registerTracker("bookmarks", installMarks);
provide("toggleFullscreen", () => windowModes.toggleFullscreen());
provide("playerSideInset", () => sideInset(playerUi.panel, playerUi.subsTab));
provide("escape", () => windowModes.escape());
provide("exitMini", () => windowModes.exitMini());
// The player's key map: held for the whole run, and by the player screen while it shows.
registerTracker("keys", installKeys);
provide("installKeys", installKeys);
provide("keyLabelFor", playerKeyLabel);
provide("keyHelp", helpGroups);
provide("setKeymap", (layout) => setKeymap(layout === "potplayer" ? "potplayer" : "quen"));
// Background trackers: update check, podcast events, the media overlay, the no-audio notice and
// the subtitle margin.
import { scheduleUpdateCheck, updater } from "./lib/app/trackers/updater.svelte";
import { episodeDownloads, podcastDownloads } from "./lib/app/trackers/episodeDownloads.svelte";
import { mediaSession } from "./lib/app/trackers/mediaSession.svelte";
import { installNoAudioDevice } from "./lib/app/trackers/noAudioDevice.svelte";
import { installSubMargin } from "./lib/app/trackers/subMargin.svelte";

provide("scheduleUpdateCheck", scheduleUpdateCheck);
provide("podcastDownloads", podcastDownloads);
provide("mediaSession", mediaSession);
registerTracker("noAudioDevice", installNoAudioDevice);
registerTracker("subMargin", installSubMargin);
registerDebug("updater", updater);
registerDebug("episodeDownloads", episodeDownloads);
// Music: the library, playlists, the play queue and the music screen.
import { queue } from "./lib/music/queue.svelte";
import { musicUi } from "./lib/music/musicUi.svelte";
import { music } from "./lib/music/music.svelte";
import { playlists } from "./lib/music/playlists.svelte";

registerTracker("queue", () => queue.install());
provide("queueStep", (direction) => queue.step(direction));
provide("queueHas", (direction) => queue.has(direction));
provide("nowQueue", () => queue);
// Until this module is in, the music screen has not been shown, so it is at its top already.
provide("musicTop", () => musicUi.home());
provide("openMusicNow", (panel) => {
  nav.go("music");
  if (panel) {
    musicUi.showNow(panel);
    return;
  }
  const path = queue.current?.song.path;
  const album = path ? music.lib.albumOf.get(path) : undefined;
  if (album) musicUi.openAlbum(album.key);
  else musicUi.home();
});
provide("musicDropTarget", () => ({
  over: (position) => playlists.dragOver(position),
  drop: (paths, position) => playlists.dropOnOpenPlaylist(paths, position),
  clear: () => playlists.dragLeave(),
}));
contribute("closeWindow", "playsClear", () => playlists.flushPendingClear());
contribute("closeFlush", "playsClear", () => playlists.flushPendingClear());
registerDebug("music", music);
registerDebug("playlists", playlists);
registerDebug("queue", queue);
registerDebug("musicUi", musicUi);
