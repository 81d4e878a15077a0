// The page's features: each registers its screens, trackers and start-up hooks here, so that
// start-up and the frame never need to know them by name. Screens not registered yet show
// as empty placeholders.
import { contribute, provide, registerDebug, registerTracker } from "./lib/app/hooks";
import { windowOps } from "./lib/app/windowOps";
import { installPlayerSettings, pushPlayerSettings } from "./lib/player/playerSettings";
import { player } from "./lib/player/player.svelte";
import { installSamiSplit } from "./lib/player/subtitles.svelte";

contribute("closeWindow", "close", async () => {
  await windowOps.close();
});

provide("playerInit", () => player.init());
provide("pushEngineSettings", () => pushPlayerSettings());
provide("isPlaying", () => player.url !== null && !player.idle);
registerTracker("engineSettings", installPlayerSettings);
registerTracker("subLines", installSamiSplit);
registerDebug("player", player);
registerDebug("subLines", () => import("./lib/player/subtitles.svelte").then((m) => m.subLines));
