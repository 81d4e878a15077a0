// Start-up's two entry points for the engine's settings: the first push, and the watchers that
// live for the page.
import { engineSettings } from "./engineSettings.svelte";
import { fileMemory } from "./memory.svelte";

export { pushPlayerSettings, saveSettingsLater, listAudioDevices, subtitleStyleProps } from "./engineSettings.svelte";

// Listening from the first load on: a file opened while start-up still pushes the settings
// gets its memory too.
fileMemory.install();

export function installPlayerSettings(): () => void {
  const stops = [engineSettings.watch(), fileMemory.install()];
  return () => stops.forEach((stop) => stop());
}
