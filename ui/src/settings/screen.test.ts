import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, type Settings } from "../lib/api/settings";
import type { SettingsActions } from "./actions.svelte";
import { keyFields } from "./keyFields";
import { SettingsScreen } from "./screen.svelte";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  keyFields.cancel();
  vi.useRealTimers();
});

describe("the settings screen's key fields", () => {
  it("drop a key still waiting for its timer when a backup is imported, and show the imported keys", () => {
    const screen = new SettingsScreen({ settingsCat: null }, {} as SettingsActions);
    screen.typeKey("kboxApiKey", "typed");
    expect(keyFields.waiting).toBe(true);
    const imported: Settings = { ...defaultSettings(), kboxApiKey: "imported" };
    screen.adoptImport(imported);
    expect(keyFields.waiting).toBe(false);
    expect(screen.keyTexts.kboxApiKey).toBe("imported");
  });
});
