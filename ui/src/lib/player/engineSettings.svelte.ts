// The user's playback settings, pushed to the engine at start-up and on every change.
import { EngineApi, inShell, type EngineArg } from "../api/backend";
import { DEFAULT_SUB_FONT, SETTING_RANGES, type Settings, type SettingsPatch } from "../api/settings";
import { settings as settingsStore, type SettingsStore } from "../stores/settings.svelte";
import { equalizer as equalizerStore, type Equalizer } from "./equalizer.svelte";
import { clamp } from "./numbers";
import { player as playerStore, type EngineCaps, type PlayerEngine, type PlayerStore } from "./player.svelte";

export const PUSHED_SETTINGS = [
  "keepPitch", "normalizeVolume", "volume", "subtitleScale", "hwdec", "eq", "eqEnabled", "audioDevice",
  "autoSubtitles", "subFont", "subColor", "subBorder", "subBox", "subBold", "subPos", "subAssOverride",
] as const satisfies readonly (keyof Settings)[];

type PushedKey = (typeof PUSHED_SETTINGS)[number];
type Snapshot = Pick<Settings, PushedKey>;

const STYLE_KEYS = new Set<PushedKey>(["subFont", "subColor", "subBorder", "subBox", "subBold", "subPos", "subAssOverride"]);
// A small overlap ("o") keeps libavfilter on its bounded copy: without one, a stream that ends
// within one frame (a seek near the end) has a whole frame read past its last, shorter one.
const NORMALIZER = "@norm:dynaudnorm=f=250:g=15:o=0.01";
const DEFERRED_SAVE_MS = 800;
const ignore = () => {};

export type StyleSettings = Pick<Settings, "subFont" | "subColor" | "subBorder" | "subBox" | "subBold" | "subPos" | "subAssOverride">;

// The engine's subtitle style. An engine without "sub-border-style" draws "sub-back-color" as a
// box behind every line, so the colour is transparent unless the box is wanted.
export function subtitleStyleProps(s: StyleSettings, caps: Pick<EngineCaps, "subBorderStyle"> = { subBorderStyle: true }): Array<[string, EngineArg]> {
  const border = clamp(Number(s.subBorder) || 0, SETTING_RANGES.subBorder.min, SETTING_RANGES.subBorder.max);
  const props: Array<[string, EngineArg]> = [
    ["sub-font", s.subFont || DEFAULT_SUB_FONT],
    ["sub-color", s.subColor || "#FFFFFF"],
    ["sub-bold", Boolean(s.subBold)],
  ];
  if (caps.subBorderStyle) {
    props.push(["sub-border-style", s.subBox ? "background-box" : "outline-and-shadow"]);
    props.push(["sub-back-color", "#A0000000"]);
  } else {
    props.push(["sub-back-color", s.subBox ? "#A0000000" : "#00000000"]);
  }
  props.push(
    ["sub-border-color", "#000000"],
    ["sub-border-size", s.subBox ? 6 : border],
    ["sub-shadow-offset", s.subBox ? 0 : border > 0 ? 1 : 0],
    ["sub-pos", Math.round(clamp(Number(s.subPos) || 100, SETTING_RANGES.subPos.min, SETTING_RANGES.subPos.max))],
    ["sub-ass-override", s.subAssOverride ? "force" : "scale"],
  );
  return props;
}

export interface EngineSettingsDeps {
  engine: PlayerEngine;
  inShell: boolean;
  settings: SettingsStore;
  player: PlayerStore;
  equalizer: Equalizer;
}

function snapshot(s: Settings): Snapshot {
  const out: Record<string, unknown> = {};
  for (const key of PUSHED_SETTINGS) out[key] = s[key];
  return out as Snapshot;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export class EngineSettings {
  #pending: SettingsPatch = {};
  #deferred: SettingsPatch = {};
  #timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly deps: EngineSettingsDeps) {}

  #set(name: string, value: EngineArg): Promise<unknown> {
    return this.deps.engine.set(name, value).catch(ignore);
  }

  async listAudioDevices(): Promise<Array<{ name: string; description?: string }>> {
    try {
      const list = await this.deps.engine.get<unknown>("audio-device-list");
      return Array.isArray(list) ? list.filter((d) => d && typeof d.name === "string") : [];
    } catch {
      return [];
    }
  }

  async #audioDevice(name: string): Promise<void> {
    let device = name || "auto";
    if (device !== "auto") {
      const list = await this.listAudioDevices();
      if (list.length > 0 && !list.some((d) => d.name === device)) device = "auto";
    }
    await this.#set("audio-device", device);
  }

  async setNormalizer(on: boolean): Promise<void> {
    await this.deps.engine.command("af", "remove", "@norm").catch(ignore);
    if (on) await this.deps.engine.command("af", "add", NORMALIZER).catch(ignore);
  }

  async pushStyle(s: StyleSettings): Promise<void> {
    for (const [name, value] of subtitleStyleProps(s, this.deps.player.engineCaps)) await this.#set(name, value);
  }

  async push(key: PushedKey, s: Settings): Promise<void> {
    const { player, equalizer } = this.deps;
    switch (key) {
      case "keepPitch":
        return void (await this.#set("audio-pitch-correction", Boolean(s.keepPitch)));
      case "normalizeVolume":
        return this.setNormalizer(Boolean(s.normalizeVolume));
      case "volume":
        return player.setVolume(s.volume);
      case "subtitleScale":
        return player.setSubScale(s.subtitleScale || 1);
      case "hwdec":
        return void (await this.#set("hwdec", s.hwdec === "off" ? "no" : "auto-safe"));
      case "eq":
      case "eqEnabled":
        return equalizer.filter.apply(Boolean(s.eqEnabled), equalizer.gains);
      case "audioDevice":
        return this.#audioDevice(s.audioDevice);
      case "autoSubtitles":
        return void (await this.#set("sub-auto", s.autoSubtitles === false ? "no" : "fuzzy"));
      default:
        return this.pushStyle(s);
    }
  }

  // All sixteen at once; the style properties go once for their seven keys.
  async pushAll(s: Settings = this.deps.settings.value): Promise<void> {
    if (!this.deps.inShell) return;
    const keys = PUSHED_SETTINGS.filter((k) => !STYLE_KEYS.has(k) && k !== "eqEnabled");
    await Promise.all([...keys.map((k) => this.push(k, s)), this.pushStyle(s)]);
  }

  saveLater(patch: SettingsPatch): void {
    Object.assign(this.#pending, patch);
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      const written = this.#pending;
      this.#pending = {};
      Object.assign(this.#deferred, written);
      void this.deps.settings.update(written).catch(ignore);
    }, DEFERRED_SAVE_MS);
  }

  // Pushes each changed key but the volume; a key the deferred save just wrote is skipped once.
  watch(): () => void {
    let last: Snapshot | null = snapshot(this.deps.settings.value);
    const stop = this.deps.settings.onChange((value) => {
      const next = snapshot(value);
      const previous = last;
      last = next;
      if (!this.deps.inShell || !previous) return;
      let style = false;
      for (const key of PUSHED_SETTINGS) {
        if (key === "volume" || same(previous[key], next[key])) continue;
        if (key in this.#deferred) {
          const wrote = (this.#deferred as Record<string, unknown>)[key];
          delete (this.#deferred as Record<string, unknown>)[key];
          if (same(wrote, next[key])) continue;
        }
        if (STYLE_KEYS.has(key)) style = true;
        else void this.push(key, value);
      }
      if (style) void this.pushStyle(value);
    });
    // The style's properties depend on what the engine can do, known once it has started.
    const stopCaps = this.deps.player.onCaps(() => void this.pushStyle(this.deps.settings.value));
    return () => {
      stop();
      stopCaps();
      clearTimeout(this.#timer);
    };
  }
}

export const engineSettings = new EngineSettings({
  engine: EngineApi,
  inShell,
  settings: settingsStore,
  player: playerStore,
  equalizer: equalizerStore,
});

export const pushPlayerSettings = (s?: Settings) => engineSettings.pushAll(s);
export const saveSettingsLater = (patch: SettingsPatch) => engineSettings.saveLater(patch);
export const listAudioDevices = () => engineSettings.listAudioDevices();
