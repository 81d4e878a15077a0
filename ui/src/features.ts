// The page's features: each registers its screens, trackers and start-up hooks here, so that
// start-up and the frame never need to know them by name. Screens not registered yet show
// as empty placeholders.
import { contribute, provide, registerDebug, registerTracker, runCloseWindow } from "./lib/app/hooks";
import { windowShown } from "./lib/app/startup.svelte";
import { nav } from "./lib/stores/nav.svelte";
import { windowOps } from "./lib/app/windowOps";
import { hubFrame } from "./lib/hub/frame.svelte";
import { hub, hubUi } from "./lib/hub/hub.svelte";
import { menus } from "./lib/hub/menus";
import { play } from "./lib/hub/play.svelte";
import { playerActions } from "./lib/player/actions.svelte";
import { installFrameTickerGate } from "./lib/player/gate.svelte";
import { installPlayerSettings, pushPlayerSettings } from "./lib/player/playerSettings";
import { player } from "./lib/player/player.svelte";
import { installSamiSplit } from "./lib/player/subtitles.svelte";
import { installMarks } from "./lib/player/marks.svelte";
import { windowModes } from "./lib/player/windowState.svelte";
import { registerScreen } from "./lib/app/screens.svelte";
import { helpGroups, installKeys, playerKeyLabel } from "./lib/app/keys";
import { setKeymap } from "./lib/app/seekSteps";
import { keyFields } from "./settings/keyFields";

// A service key typed less than 500 ms before the window closes is sent first.
contribute("closeWindow", "settingsKeys", () => keyFields.flush());
contribute("closeFlush", "settingsKeys", () => keyFields.flush());
// "끝내기" keeps the playing position before the window goes; the title bar's close does not.
contribute("closeWindow", "savePosition", () => player.saveProgress(true));
contribute("closeWindow", "close", async () => {
  await windowOps.close();
});

provide("playerInit", () => windowShown.then(() => player.init()));
provide("pushEngineSettings", () => pushPlayerSettings());
provide("isPlaying", () => player.url !== null && !player.idle);
provide("hasMedia", () => player.url !== null);
registerTracker("engineSettings", installPlayerSettings);
registerTracker("frameTickerGate", installFrameTickerGate);
registerTracker("subLines", installSamiSplit);
registerTracker("bookmarks", installMarks);
provide("openFolderDialog", () => playerActions.openFolderDialog());
registerScreen("player", () => import("./player/PlayerView.svelte"));
registerScreen("settings", () => import("./settings/Settings.svelte"));
provide("toggleFullscreen", () => windowModes.toggleFullscreen());
provide("escape", () => windowModes.escape());
provide("exitMini", () => windowModes.exitMini());
registerDebug("player", player);
registerDebug("closeWindow", () => runCloseWindow());
registerDebug("equalizer", () => import("./lib/player/equalizer.svelte"));
registerDebug("subLines", () => import("./lib/player/subtitles.svelte").then((m) => m.subLines));
registerDebug("playerUi", () => import("./lib/player/actions.svelte").then((m) => m.playerUi));
// When the engine has loaded what was opened: the time from a launch to playback.
player.onFileLoaded((seq) => {
  try {
    performance.mark("quen:file-loaded", { detail: { seq, url: player.url } });
  } catch {
    // a mark never stops playback
  }
});
provide("openFiles", (paths) => play.openFiles(paths));
provide("runLaunchAction", (action) => play.runLaunchAction(action));
provide("pickAndOpenFiles", () => play.pickAndOpenFiles());
provide("addFolder", async () => {
  const folder = await play.pickFolder();
  if (folder === null) return;
  hubUi.folder = folder;
  nav.go("videos");
});
provide("selectFolder", (folder) => {
  hubUi.folder = folder;
});
provide("selectedFolder", () => hubUi.folder);
provide("recentMenu", () => hubFrame.recentMenu());
provide("newEpisodes", () => hub.newEpisodeCount);
contribute("shellMounted", "hubLists", hubFrame.loadLists);
contribute("shellMounted", "viewReload", hubFrame.viewReload);
contribute("shellMounted", "historyAfterPlayer", hubFrame.historyAfterPlayer);
contribute("shellMounted", "episodeProgress", hubFrame.episodeProgress);
contribute("shellMounted", "stationFailures", hubFrame.stationFailures);
contribute("refresh", "hub", hubFrame.refresh);
provide("assocSetup", async () => {
  await play.setupFileAssociation();
});
registerDebug("openFiles", (paths: string[]) => play.openFiles(paths));
registerDebug("hub", hub);
registerDebug("hubUi", hubUi);
registerDebug("hubMenus", menus);
registerDebug("play", play);
registerDebug("marks", () => import("./lib/player/marks.svelte"));
registerDebug("sleepTimer", () => import("./lib/player/sleep.svelte").then((m) => m.sleepTimer));
// The player's key map: held for the whole run, and by the player screen while it shows.
registerTracker("keys", installKeys);
provide("installKeys", installKeys);
provide("keyLabelFor", playerKeyLabel);
provide("keyHelp", helpGroups);
provide("setKeymap", (layout) => setKeymap(layout === "potplayer" ? "potplayer" : "quen"));
registerScreen("nowPlaying", () => import("./nowplaying/NowPlayingBar.svelte"));
registerScreen("palette", () => import("./palette/CommandPalette.svelte"));
// Background trackers: update check, online-video tools, podcast events, the media overlay,
// the no-audio notice and the subtitle margin.
import { scheduleUpdateCheck, updater } from "./lib/app/trackers/updater.svelte";
import { ensureOnlineVideo } from "./lib/app/trackers/onlineVideo";
import { episodeDownloads, podcastDownloads } from "./lib/app/trackers/episodeDownloads.svelte";
import { mediaSession } from "./lib/app/trackers/mediaSession.svelte";
import { installNoAudioDevice } from "./lib/app/trackers/noAudioDevice.svelte";
import { installSubMargin } from "./lib/app/trackers/subMargin.svelte";

provide("scheduleUpdateCheck", scheduleUpdateCheck);
provide("ensureOnlineVideo", ensureOnlineVideo);
provide("podcastDownloads", podcastDownloads);
provide("mediaSession", mediaSession);
registerTracker("noAudioDevice", installNoAudioDevice);
registerTracker("subMargin", installSubMargin);
registerDebug("updater", updater);
registerDebug("episodeDownloads", episodeDownloads);
registerScreen("radio", () => import("./radio/Radio.svelte"));
// Music: the library, playlists, the play queue and the music screen.
import { queue } from "./lib/music/queue.svelte";
import { musicUi } from "./lib/music/musicUi.svelte";
import { music } from "./lib/music/music.svelte";
import { playlists } from "./lib/music/playlists.svelte";

registerTracker("queue", () => queue.install());
provide("queueStep", (direction) => queue.step(direction));
provide("nowQueue", () => queue);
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
// The welcome screen, the start picker's operations and the start-screen autoplay.
import { startScreen } from "./welcome/startScreen";

registerScreen("welcome", () => import("./welcome/Welcome.svelte"));
provide("switchStartScreen", startScreen.switchStartScreen);
provide("autoplayStart", startScreen.autoplayStart);
registerDebug("startScreen", startScreen);
registerScreen("live", () => import("./live/LiveTV.svelte"));
registerScreen("podcast", () => import("./podcast/Podcast.svelte"));
registerScreen("music", () => import("./music/Music.svelte"));
// The videos screen with its cards; the thumbnail cache is shared with the home screen.
registerScreen("videos", () => import("./videos/Videos.svelte"));
