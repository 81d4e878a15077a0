// The page's features: each registers its screens, trackers and start-up hooks here, so that
// start-up and the frame never need to know them by name. Screens not registered yet show
// as empty placeholders.
//
// This module is part of the page's first file, so it holds only what the frame and the home
// screen use before the window shows; the rest registers in laterFeatures.ts, which start-up
// loads once the window is revealed, and which every screen's loader waits for.
import { contribute, provide, registerDebug, registerTracker, runCloseWindow } from "./lib/app/hooks";
import { windowShown } from "./lib/app/startup.svelte";
import { nav } from "./lib/stores/nav.svelte";
import { windowOps } from "./lib/app/windowOps";
import { hubFrame } from "./lib/hub/frame.svelte";
import { i18n } from "./lib/i18n/i18n.svelte";
import { hub, hubUi } from "./lib/hub/hub.svelte";
import { menus } from "./lib/hub/menus";
import { play } from "./lib/hub/play.svelte";
import { player } from "./lib/player/player.svelte";
import { registerScreen, type AnyComponent } from "./lib/app/screens.svelte";
import { keyFields } from "./settings/keyFields";
import { ensureOnlineVideo } from "./lib/app/trackers/onlineVideo";
import { startScreen } from "./welcome/startScreen";

let later: Promise<void> | null = null;
// Retried after a failed load, as a screen's load is.
function loadLater(): Promise<void> {
  later ??= import("./laterFeatures").then(
    () => {},
    (error: unknown) => {
      later = null;
      throw error;
    },
  );
  return later;
}
provide("laterFeatures", loadLater);

// A screen comes with the later features and the whole language tables: its parts use their
// hooks and their texts as they mount.
function screen(load: () => Promise<{ default: AnyComponent }>): () => Promise<{ default: AnyComponent }> {
  return () => Promise.all([load(), loadLater(), i18n.complete()]).then(([module]) => module);
}

// A service key typed less than 500 ms before the window closes is sent first.
contribute("closeWindow", "settingsKeys", () => keyFields.flush());
contribute("closeFlush", "settingsKeys", () => keyFields.flush());
// "끝내기" keeps the playing position before the window goes; the title bar's close does not.
contribute("closeWindow", "savePosition", () => player.saveProgress(true));
contribute("closeWindow", "close", async () => {
  await windowOps.close();
});

provide("playerInit", () => windowShown.then(() => player.init()));
provide("isPlaying", () => player.url !== null && !player.idle);
provide("hasMedia", () => player.url !== null);
// The frame's menu offers it from the first screen on.
provide("openFolderDialog", () =>
  import("./lib/player/actions.svelte").then(({ playerActions }) => playerActions.openFolderDialog()),
);
registerScreen("player", screen(() => import("./player/PlayerView.svelte")));
registerScreen("settings", screen(() => import("./settings/Settings.svelte")));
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
registerScreen("nowPlaying", screen(() => import("./nowplaying/NowPlayingBar.svelte")));
registerScreen("palette", screen(() => import("./palette/CommandPalette.svelte")));
// Opening an address from the home screen prepares an online video first.
provide("ensureOnlineVideo", ensureOnlineVideo);
registerScreen("radio", screen(() => import("./radio/Radio.svelte")));
// The welcome screen, the start picker's operations and the start-screen autoplay.
registerScreen("welcome", screen(() => import("./welcome/Welcome.svelte")));
provide("switchStartScreen", startScreen.switchStartScreen);
provide("autoplayStart", startScreen.autoplayStart);
registerDebug("startScreen", startScreen);
registerScreen("live", screen(() => import("./live/LiveTV.svelte")));
registerScreen("podcast", screen(() => import("./podcast/Podcast.svelte")));
registerScreen("music", screen(() => import("./music/Music.svelte")));
// The videos screen with its cards; the thumbnail cache is shared with the home screen.
registerScreen("videos", screen(() => import("./videos/Videos.svelte")));
