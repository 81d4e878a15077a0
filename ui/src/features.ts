// The page's features: each registers its screens, trackers and start-up hooks here, so that
// start-up and the frame never need to know them by name. Screens not registered yet show
// as empty placeholders.
import { contribute } from "./lib/app/hooks";
import { windowOps } from "./lib/app/windowOps";

contribute("closeWindow", "close", async () => {
  await windowOps.close();
});
