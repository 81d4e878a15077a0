// The two service-key fields: a keystroke restarts the field's 500 ms timer, and the trimmed text
// is sent when it fires. The timers outlive the screen, and closing the window sends at once.
// Each keystroke also hands the text to the backend to keep aside, so a close that the page
// never hears of (the window manager's) still writes it on the way out.
import type { SettingsPatch } from "../lib/api/settings";
import { BackendApi, inShell } from "../lib/api/backend";
import { hub } from "../lib/hub/hub.svelte";
import { settings } from "../lib/stores/settings.svelte";

export type KeyFieldId = "kboxApiKey" | "opensubtitlesApiKey";
export const KEY_FIELD_DELAY_MS = 500;

export interface KeyFieldDeps {
  update: (patch: SettingsPatch) => Promise<void>;
  // Keeps the text aside in the backend until it is sent (or the program ends first).
  stage: (patch: SettingsPatch) => Promise<void>;
  // Runs after a sent key's update has completed (the KBOX key reloads stations and channels).
  after: (id: KeyFieldId) => void;
}

export class KeyFields {
  #pending = new Map<KeyFieldId, { text: string; timer: ReturnType<typeof setTimeout> }>();

  constructor(private readonly d: KeyFieldDeps) {}

  type(id: KeyFieldId, text: string): void {
    clearTimeout(this.#pending.get(id)?.timer);
    const timer = setTimeout(() => void this.#send(id), KEY_FIELD_DELAY_MS);
    this.#pending.set(id, { text, timer });
    // A text not kept aside is still sent when its timer fires.
    this.d.stage({ [id]: text.trim() }).catch((error: unknown) => console.error("key staging failed", error));
  }

  async #send(id: KeyFieldId): Promise<void> {
    const entry = this.#pending.get(id);
    if (!entry) return;
    clearTimeout(entry.timer);
    this.#pending.delete(id);
    await this.d.update({ [id]: entry.text.trim() });
    this.d.after(id);
  }

  // Drops every waiting field: an imported or reloaded record replaces what was typed.
  cancel(): void {
    for (const { timer } of this.#pending.values()) clearTimeout(timer);
    this.#pending.clear();
  }

  // Sends every field still waiting for its timer; every close path awaits it.
  async flush(): Promise<void> {
    await Promise.all([...this.#pending.keys()].map((id) => this.#send(id)));
  }

  get waiting(): boolean {
    return this.#pending.size > 0;
  }
}

export const keyFields = new KeyFields({
  update: (patch) => settings.update(patch),
  stage: async (patch) => {
    if (inShell) await BackendApi.settings.stage(patch);
  },
  after: (id) => {
    if (id !== "kboxApiKey") return;
    void hub.stations.load(true);
    void hub.channels.load(true);
  },
});
