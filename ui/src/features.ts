// The page's features: each registers its screens, trackers and start-up hooks here, so that
// start-up and the frame never need to know them by name. Screens not registered yet show
// as empty placeholders.
import { contribute, provide, registerDebug } from "./lib/app/hooks";
import { windowOps } from "./lib/app/windowOps";
import { player } from "./lib/player/player.svelte";

contribute("closeWindow", "close", async () => {
  await windowOps.close();
});

provide("playerInit", () => player.init());
provide("isPlaying", () => player.url !== null && !player.idle);
registerDebug("player", player);
