// The page's features: each registers its screens, trackers and start-up hooks here, so that
// start-up and the frame never need to know them by name. Screens not registered yet show
// as empty placeholders.
import { contribute, provide, registerDebug, registerTracker } from "./lib/app/hooks";
import { windowShown } from "./lib/app/startup.svelte";
import { windowOps } from "./lib/app/windowOps";
import { playerActions } from "./lib/player/actions.svelte";
import { installFrameTickerGate } from "./lib/player/gate.svelte";
import { installPlayerSettings, pushPlayerSettings } from "./lib/player/playerSettings";
import { player } from "./lib/player/player.svelte";
import { installSamiSplit } from "./lib/player/subtitles.svelte";

contribute("closeWindow", "close", async () => {
  await windowOps.close();
});

provide("playerInit", () => windowShown.then(() => player.init()));
provide("pushEngineSettings", () => pushPlayerSettings());
provide("isPlaying", () => player.url !== null && !player.idle);
registerTracker("engineSettings", installPlayerSettings);
registerTracker("frameTickerGate", installFrameTickerGate);
registerTracker("subLines", installSamiSplit);
provide("openFolderDialog", () => playerActions.openFolderDialog());
registerDebug("player", player);
registerDebug("subLines", () => import("./lib/player/subtitles.svelte").then((m) => m.subLines));
registerDebug("playerUi", () => import("./lib/player/actions.svelte").then((m) => m.playerUi));
