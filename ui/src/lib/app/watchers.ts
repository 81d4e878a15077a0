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

// Start-up has applied the language already; only a change of the setting asks again.
export function startLanguageWatcher(
  store: SettingsStore,
  apply: (setting: string) => Promise<void> = applyLanguage,
): () => void {
  return store.onChange((value, previous) => {
    if (value.language !== previous.language) apply(value.language).catch(() => {});
  });
}
