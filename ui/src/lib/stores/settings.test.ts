import { describe, expect, it, vi } from "vitest";
import { defaultSettings, type Settings, type SettingsPatch } from "../api/settings";
import { startLanguageWatcher } from "../app/watchers";
import { SettingsStore } from "./settings.svelte";

// A backend whose answers the test releases in any order; it applies patches like the real one.
function scriptedBackend(clamp: (s: Settings) => Settings = (s) => s) {
  let stored = defaultSettings();
  const pending: Array<{ patch: SettingsPatch; resolve: (s: Settings) => void; reject: (e: unknown) => void }> = [];
  return {
    pending,
    backend: {
      inShell: true,
      get: async () => stored,
      set: (patch: SettingsPatch) =>
        new Promise<Settings>((resolve, reject) => pending.push({ patch, resolve, reject })),
    },
    // Applies the patch at index i on the backend and answers it.
    answer(i: number) {
      const call = pending[i]!;
      stored = clamp({ ...stored, ...call.patch });
      call.resolve(stored);
    },
    fail(i: number) {
      pending[i]!.reject("저장 실패: disk full");
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the settings store", () => {
  it("shows an update at once and the backend's correction after the reply", async () => {
    const fake = scriptedBackend((s) => ({ ...s, volume: Math.min(150, s.volume) }));
    const store = new SettingsStore(fake.backend);
    const done = store.update({ volume: 200 });
    expect(store.value.volume).toBe(200);
    expect(fake.pending[0]!.patch).toEqual({ volume: 200 });
    fake.answer(0);
    await done;
    expect(store.value.volume).toBe(150);
  });

  it("ignores an older reply that arrives after a newer update was issued", async () => {
    const fake = scriptedBackend();
    const store = new SettingsStore(fake.backend);
    const a = store.update({ volume: 40 });
    const b = store.update({ theme: "ocean" });
    fake.answer(1); // B first: the backend has not applied A yet
    await b;
    expect(store.value).toMatchObject({ theme: "ocean", volume: 100 });
    fake.answer(0);
    await a;
    expect(store.value).toMatchObject({ theme: "ocean", volume: 100 });
  });

  it("fills keys the reply lacks with their defaults", async () => {
    const store = new SettingsStore({
      inShell: true,
      get: async () => ({}) as Settings,
      set: async () => ({ theme: "plum" }) as Settings,
    });
    await store.update({ volume: 70, theme: "plum" });
    expect(store.value.volume).toBe(100);
    expect(store.value.theme).toBe("plum");
  });

  it("keeps the optimistic value when the save fails, until a later reply replaces it", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = scriptedBackend();
    const store = new SettingsStore(fake.backend);
    const a = store.update({ volume: 30 });
    fake.fail(0);
    await expect(a).resolves.toBeUndefined();
    expect(store.value.volume).toBe(30);
    expect(error).toHaveBeenCalledWith("settings save failed", "저장 실패: disk full");
    const b = store.update({ keymap: "potplayer" });
    fake.answer(1);
    await b;
    expect(store.value).toMatchObject({ volume: 100, keymap: "potplayer" });
    error.mockRestore();
  });

  it("loads over the defaults, and on failure keeps them and still becomes loaded", async () => {
    const ok = new SettingsStore({
      inShell: true,
      get: async () => ({ startMode: "music" }) as Settings,
      set: vi.fn(),
    });
    await ok.load();
    expect(ok.value).toEqual({ ...defaultSettings(), startMode: "music" });
    expect(ok.loaded).toBe(true);

    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const broken = new SettingsStore({ inShell: true, get: () => Promise.reject("boom"), set: vi.fn() });
    await broken.load();
    expect(broken.value).toEqual(defaultSettings());
    expect(broken.loaded).toBe(true);
    expect(error).toHaveBeenCalledWith("settings load failed", "boom");
    error.mockRestore();
  });

  it("sends nothing outside the shell", async () => {
    const get = vi.fn();
    const set = vi.fn();
    const store = new SettingsStore({ inShell: false, get, set });
    await store.load();
    await store.update({ theme: "sage" });
    expect(get).not.toHaveBeenCalled();
    expect(set).not.toHaveBeenCalled();
    expect(store.loaded).toBe(true);
    expect(store.value.theme).toBe("sage");
  });
});

describe("adopting an imported record", () => {
  it("overlays the current value with the record, sends nothing and lets every watcher hear it", () => {
    const fake = scriptedBackend();
    const store = new SettingsStore(fake.backend);
    const heard: Array<[string, string]> = [];
    store.onChange((value, previous) => heard.push([previous.theme, value.theme]));
    store.onChange((value) => heard.push(["language", value.language]));
    store.adopt({ theme: "plum", language: "ja" } as Settings);
    expect(fake.pending).toEqual([]);
    expect(store.value).toEqual({ ...defaultSettings(), theme: "plum", language: "ja" });
    expect(heard).toEqual([
      ["midnight", "plum"],
      ["language", "ja"],
    ]);
  });

  it("keeps current keys the record lacks, and is not replaced by an update reply still on its way", async () => {
    const fake = scriptedBackend();
    const store = new SettingsStore(fake.backend);
    const before = store.update({ volume: 40 });
    store.adopt({ theme: "ocean" });
    expect(store.value).toMatchObject({ volume: 40, theme: "ocean" });
    fake.answer(0); // the backend's record from before the import
    await before;
    expect(store.value).toMatchObject({ volume: 40, theme: "ocean" });
  });

  it("switches the language through the watcher", async () => {
    const store = new SettingsStore(scriptedBackend().backend);
    const apply = vi.fn(async () => {});
    startLanguageWatcher(store, apply);
    store.adopt({ language: "ja" });
    expect(apply).toHaveBeenCalledWith("ja");
  });
});

describe("the language watcher", () => {
  it("applies the language again at every replacement of the record, whatever key changed", async () => {
    const fake = scriptedBackend();
    const store = new SettingsStore(fake.backend);
    const apply = vi.fn(async () => {});
    startLanguageWatcher(store, apply);
    expect(apply).not.toHaveBeenCalled();
    store.adopt({ language: "auto" });
    expect(apply).toHaveBeenLastCalledWith("auto");
    const volume = store.update({ volume: 50 });
    fake.answer(0);
    await volume;
    await settle();
    expect(apply.mock.calls.length).toBeGreaterThanOrEqual(2);
    expect(apply).toHaveBeenLastCalledWith("auto");
    const language = store.update({ language: "ja" });
    expect(apply).toHaveBeenLastCalledWith("ja");
    fake.answer(1);
    await language;
  });
});
