// The page's features: each registers its screens, trackers and start-up hooks here, so that
// start-up and the frame never need to know them by name. Screens not registered yet show
// as empty placeholders.
import { provide } from "./lib/app/hooks";
import { windowOps } from "./lib/app/windowOps";

provide("closeWindow", async () => {
  await windowOps.close();
});
