// Reactions to settings changes that belong to the page's look and language.
import { applyLanguage } from "../i18n/i18n.svelte";
import type { SettingsStore } from "../stores/settings.svelte";
import { browserThemeEnv, ThemeController } from "./theme";

export function startThemeWatcher(store: SettingsStore): () => void {
  const controller = new ThemeController(browserThemeEnv(), store.value.theme);
  const stop = store.onChange((value, previous) => {
    if (value.theme !== previous.theme) controller.apply(value.theme);
  });
  return () => {
    stop();
    controller.stop();
  };
}

// Start-up has applied the language already. Every later replacement of the record applies it
// again, whatever key changed: with "auto" the system's language may have changed since.
export function startLanguageWatcher(
  store: SettingsStore,
  apply: (setting: string) => Promise<void> = applyLanguage,
): () => void {
  return store.onChange((value) => {
    apply(value.language).catch(() => {});
  });
}
