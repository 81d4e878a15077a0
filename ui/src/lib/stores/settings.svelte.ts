// The page's copy of the user's settings; the backend has the last word on every update.
import { BackendApi, inShell } from "../api/backend";
import { defaultSettings, type Settings, type SettingsPatch } from "../api/settings";
import { takeEarlySettings } from "./settingsAnswer";

export type { Settings, SettingsPatch } from "../api/settings";

export interface SettingsBackend {
  inShell: boolean;
  get: () => Promise<Settings>;
  set: (patch: SettingsPatch) => Promise<Settings>;
}

type Listener = (value: Settings, previous: Settings) => void;

export class SettingsStore {
  value = $state.raw<Settings>(defaultSettings());
  loaded = $state(false);
  #seq = 0;
  #listeners = new Set<Listener>();

  constructor(private readonly backend: SettingsBackend) {}

  #replace(next: Settings): void {
    const previous = this.value;
    this.value = next;
    for (const listener of [...this.#listeners]) listener(next, previous);
  }

  // Called after every replacement of the record; returns the removal.
  onChange(listener: Listener): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  async load(): Promise<void> {
    if (this.backend.inShell) {
      try {
        const reply = await this.backend.get();
        this.#replace({ ...defaultSettings(), ...reply });
      } catch (error) {
        console.error("settings load failed", error);
      }
    }
    this.loaded = true;
  }

  // Takes a record the backend has already applied (a settings import): nothing is sent, every
  // watcher hears it, and an update reply still on its way no longer replaces it.
  adopt(record: SettingsPatch): void {
    ++this.#seq;
    this.#replace({ ...defaultSettings(), ...this.value, ...record });
  }

  async update(patch: SettingsPatch): Promise<void> {
    this.#replace({ ...this.value, ...patch });
    const mine = ++this.#seq;
    if (!this.backend.inShell) return;
    try {
      const reply = await this.backend.set(patch);
      if (mine === this.#seq) this.#replace({ ...defaultSettings(), ...reply });
    } catch (error) {
      console.error("settings save failed", error);
    }
  }
}

export const settings = new SettingsStore({
  inShell,
  get: () => takeEarlySettings() ?? BackendApi.settings.get(),
  set: (patch) => BackendApi.settings.set(patch),
});
