import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, type Settings } from "../api/settings";
import { Osd } from "../services/osd.svelte";
import { SettingsStore } from "../stores/settings.svelte";
import { EngineSettings, subtitleStyleProps } from "./engineSettings.svelte";
import { eqGraph, EqFilter, Equalizer, gainText, normalizeGain, preGain, presetOf } from "./equalizer.svelte";
import { NO_CAPS, type EngineCaps } from "./player.svelte";
import { fakePlayer, flush } from "./testing";
import { cropText, sanitizeVideo, VideoAdjust } from "./videoAdjust.svelte";

const FULL: EngineCaps = { videoCrop: true, subBorderStyle: true, deinterlaceAuto: true, afCommandTarget: true };

function rig(caps: EngineCaps = NO_CAPS, initial: Partial<Settings> = {}) {
  const fake = fakePlayer();
  fake.store.engineCaps = caps;
  let record: Settings = { ...defaultSettings(), ...initial };
  const saves: Partial<Settings>[] = [];
  const settings = new SettingsStore({
    inShell: true,
    get: async () => record,
    set: async (patch) => {
      saves.push(patch);
      record = { ...record, ...patch };
      return record;
    },
  });
  void settings.load();
  const filter = new EqFilter({ engine: fake.engine, inShell: true, caps: () => fake.store.engineCaps, clock: () => Date.now() });
  const equalizer = new Equalizer(settings, filter);
  const engineSettings = new EngineSettings({ engine: fake.engine, inShell: true, settings, player: fake.store, equalizer });
  const osd = new Osd();
  const adjust = new VideoAdjust({ engine: fake.engine, inShell: true, caps: () => fake.store.engineCaps, osd, player: fake.store });
  return { ...fake, settings, saves, filter, equalizer, engineSettings, osd, adjust };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("equalizer numbers", () => {
  it.each([
    [12.3, 12],
    [-0.2, 0],
    [0.26, 0.5],
    [-1.25, -1.5],
    [Number.NaN, 0],
    ["3", 0],
    [-40, -12],
  ])("normalizes %s to %s", (value, gain) => {
    expect(Object.is(normalizeGain(value), gain)).toBe(true);
  });

  it("computes pre-gain, presets and texts", () => {
    expect(preGain([-2, -2, -1, 1, 3, 4, 4, 2.5, 0.5, -1])).toBe(-2);
    expect(preGain([-3, -1, 0, 0, 0, 0, 0, 0, 0, 0])).toBe(0);
    expect(preGain([4.5, 0, 0, 0, 0, 0, 0, 0, 0, 0])).toBe(-2.3);
    expect(presetOf([6, 5.5, 4.5, 2.5, 0.5, 0, 0, 0, 0, 0])?.id).toBe("bass");
    expect(presetOf([1, 0, 0, 0, 0, 0, 0, 0, 0, 0])).toBeNull();
    expect(gainText(-1.5)).toBe("\u22121.5");
    expect(gainText(3)).toBe("+3");
    expect(gainText(0)).toBe("0");
    expect(eqGraph([6, 5.5, 4.5, 2.5, 0.5, 0, 0, 0, 0, -1.5])).toBe(
      "volume@pre=volume=-3dB,equalizer@b0=f=31:t=o:w=1:g=6,equalizer@b1=f=62:t=o:w=1:g=5.5," +
        "equalizer@b2=f=125:t=o:w=1:g=4.5,equalizer@b3=f=250:t=o:w=1:g=2.5,equalizer@b4=f=500:t=o:w=1:g=0.5," +
        "equalizer@b5=f=1000:t=o:w=1:g=0,equalizer@b6=f=2000:t=o:w=1:g=0,equalizer@b7=f=4000:t=o:w=1:g=0," +
        "equalizer@b8=f=8000:t=o:w=1:g=0,equalizer@b9=f=16000:t=o:w=1:g=-1.5",
    );
  });
});

describe("equalizer in the engine", () => {
  it("adds, changes by band commands, and removes the filter", async () => {
    const r = rig(FULL);
    await r.filter.apply(true, [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(r.engine.log(["command"])).toEqual([]);
    await r.filter.apply(true, [2, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
    await r.filter.apply(true, [2, 0, 0, 0, 0, 0, 0, 0, 0, 1]);
    await r.filter.apply(true, [4, 0, 0, 0, 0, 0, 0, 0, 0, 1]);
    await r.filter.apply(false, [4, 0, 0, 0, 0, 0, 0, 0, 0, 1]);
    expect(r.engine.log(["command"])).toEqual([
      "command:af remove @eq",
      `command:af add @eq:lavfi=[${eqGraph([2, 0, 0, 0, 0, 0, 0, 0, 0, 0])}]`,
      "command:af-command eq g 1 equalizer@b9",
      "command:af-command eq volume -2dB volume@pre",
      "command:af-command eq g 4 equalizer@b0",
      "command:af remove @eq",
    ]);
  });

  it("rebuilds the graph when single bands cannot be changed, or when a band command fails", async () => {
    const r = rig(NO_CAPS);
    await r.filter.apply(true, [2, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
    const second = r.filter.apply(true, [3, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
    await vi.advanceTimersByTimeAsync(150); // the second rebuild waits out the spacing
    await second;
    expect(r.engine.log(["command"]).filter((c) => c.startsWith("command:af add"))).toHaveLength(2);
    expect(r.filter.rebuilds).toBe(2);
    const s = rig(FULL);
    await s.filter.apply(true, [2, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
    s.engine.answers.set("command:af-command", new Error("no target"));
    await s.filter.apply(true, [2, 1, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(s.filter.rebuilds).toBe(2);
    expect(s.filter.inEngine).toEqual([2, 1, 0, 0, 0, 0, 0, 0, 0, 0]);
  });

  it("forgets a refused graph and warns", async () => {
    const r = rig(FULL);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    r.engine.answers.set("command:af", (c: { args: unknown[] }) => {
      if (c.args[0] === "add") throw new Error("rejected");
      return null;
    });
    await r.filter.apply(true, [1, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(r.filter.inEngine).toBeNull();
    expect(warn).toHaveBeenCalledWith("equalizer filter rejected");
    warn.mockRestore();
  });

  it("turns itself on when dragged while off, but not on reset, and saves 400 ms later", async () => {
    const r = rig(FULL);
    await vi.runAllTimersAsync();
    r.equalizer.reset();
    expect(r.settings.value.eqEnabled).toBe(false);
    r.equalizer.setBand(0, 12.3);
    expect(r.equalizer.gains[0]).toBe(12);
    expect(r.settings.value.eqEnabled).toBe(true);
    expect(r.equalizer.preset).toBeNull();
    await vi.advanceTimersByTimeAsync(30);
    expect(r.filter.inEngine?.[0]).toBe(12);
    expect(r.saves.filter((s) => "eq" in s)).toEqual([]);
    await vi.advanceTimersByTimeAsync(400);
    expect(r.saves.filter((s) => "eq" in s)).toEqual([{ eq: [12, 0, 0, 0, 0, 0, 0, 0, 0, 0] }]);
    r.equalizer.flush();
    r.equalizer.setEnabled(false);
    await flush();
    expect(r.filter.inEngine).toBeNull();
  });

  it("applies a burst of edits as one, no more than once per 150 ms without band commands", async () => {
    const r = rig(NO_CAPS, { eqEnabled: true });
    await vi.runAllTimersAsync();
    for (let i = 0; i < 120; i++) {
      r.equalizer.setBand(3, (i % 24) - 12);
      await vi.advanceTimersByTimeAsync(1000 / 60);
    }
    await vi.advanceTimersByTimeAsync(200);
    expect(r.filter.rebuilds).toBeLessThanOrEqual(15);
    expect(r.filter.inEngine?.[3]).toBe(r.equalizer.gains[3]);
  });

  it("keeps up with a drag when each engine command takes longer than the edits come", async () => {
    const r = rig(NO_CAPS, { eqEnabled: true });
    // A bridge round trip while a video plays in software GL: 140 ms.
    r.engine.answers.set("command:af", () => new Promise((resolve) => setTimeout(() => resolve(null), 140)));
    await vi.runAllTimersAsync();
    for (let i = 0; i < 120; i++) {
      r.equalizer.setBand(3, (i % 24) - 12);
      await vi.advanceTimersByTimeAsync(1000 / 60);
    }
    // At most the rebuild under way and one more (two commands each) after the last edit.
    await vi.advanceTimersByTimeAsync(4 * 140 + 100);
    expect(r.filter.inEngine).toEqual(r.equalizer.gains);
    expect(r.filter.rebuilds).toBeLessThanOrEqual(15);
  });
});

describe("equalizer rebuild spacing", () => {
  // Answers faster than 150 ms let the rebuild after one end start at once: the spacing holds
  // whatever a bridge round trip costs.
  it.each([10, 40, 80])("starts rebuilds at least 150 ms apart when each command takes %i ms", async (ms) => {
    const r = rig(NO_CAPS, { eqEnabled: true });
    const starts: number[] = [];
    r.engine.answers.set("command:af", (c: { args: unknown[] }) => {
      if (c.args[0] === "add") starts.push(Date.now());
      return new Promise((resolve) => setTimeout(() => resolve(null), ms));
    });
    await vi.runAllTimersAsync();
    starts.length = 0;
    for (let i = 0; i < 120; i++) {
      r.equalizer.setBand(3, (i % 24) - 12);
      await vi.advanceTimersByTimeAsync(1000 / 60);
    }
    await vi.advanceTimersByTimeAsync(150 + 2 * ms + 50);
    expect(r.filter.inEngine).toEqual(r.equalizer.gains);
    expect(r.filter.rebuilds).toBeLessThanOrEqual(15);
    const gaps = starts.slice(1).map((t, i) => t - (starts[i] ?? 0));
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(150);
  });
});

describe("settings reach the engine", () => {
  it("sends the subtitle style with or without the border-style property", () => {
    const s = defaultSettings();
    expect(subtitleStyleProps(s, { subBorderStyle: true })).toEqual([
      ["sub-font", "Malgun Gothic"],
      ["sub-color", "#FFFFFF"],
      ["sub-bold", true],
      ["sub-border-style", "outline-and-shadow"],
      ["sub-back-color", "#A0000000"],
      ["sub-border-color", "#000000"],
      ["sub-border-size", 3],
      ["sub-shadow-offset", 1],
      ["sub-pos", 100],
      ["sub-ass-override", "scale"],
    ]);
    const old = Object.fromEntries(subtitleStyleProps({ ...s, subBorder: 20, subPos: 10 }, { subBorderStyle: false }));
    expect(old).toMatchObject({ "sub-back-color": "#00000000", "sub-border-size": 8, "sub-pos": 50 });
    expect("sub-border-style" in old).toBe(false);
    const boxed = Object.fromEntries(subtitleStyleProps({ ...s, subBox: true }, { subBorderStyle: false }));
    expect(boxed).toMatchObject({ "sub-back-color": "#A0000000", "sub-border-size": 6, "sub-shadow-offset": 0 });
  });

  it("pushes all sixteen at start-up", async () => {
    const r = rig(NO_CAPS, { hwdec: "off", autoSubtitles: false, audioDevice: "alsa/gone" });
    r.engine.answers.set("get:audio-device-list", [{ name: "auto" }, { name: "pulse" }]);
    await vi.runAllTimersAsync();
    const pushing = r.engineSettings.pushAll();
    await vi.runAllTimersAsync();
    await pushing;
    const log = r.engine.log(["command", "set"]);
    for (const line of [
      "set:audio-pitch-correction true",
      "command:af remove @norm",
      "command:af add @norm:dynaudnorm=f=250:g=15:o=0.01",
      "set:volume 100",
      "set:sub-scale 1",
      "set:hwdec no",
      "set:audio-device auto",
      "set:sub-auto no",
      "set:sub-font Malgun Gothic",
    ])
      expect(log).toContain(line);
  });

  it("sends an unknown device as it is when the list is empty or unreadable", async () => {
    const r = rig(NO_CAPS, { audioDevice: "alsa/x" });
    await vi.runAllTimersAsync();
    await r.engineSettings.push("audioDevice", r.settings.value);
    expect(r.engine.log(["set"])).toEqual(["set:audio-device alsa/x"]);
  });

  it("watches changes, never pushes the volume, and skips what the deferred save wrote", async () => {
    const r = rig();
    await vi.runAllTimersAsync();
    const stop = r.engineSettings.watch();
    r.engine.clear();
    await r.settings.update({ volume: 40 });
    expect(r.engine.log()).toEqual([]);
    r.engineSettings.saveLater({ subtitleScale: 1.2 });
    await vi.advanceTimersByTimeAsync(800);
    expect(r.saves.at(-1)).toEqual({ subtitleScale: 1.2 });
    expect(r.engine.log()).toEqual([]);
    await r.settings.update({ subtitleScale: 0.8 });
    expect(r.engine.log()).toEqual(["set:sub-scale 0.8"]);
    r.engine.clear();
    await r.settings.update({ subBold: false, subColor: "#FFF06A" });
    await flush();
    expect(r.engine.log().filter((l) => l.startsWith("set:sub-font"))).toHaveLength(1);
    stop();
  });

  // The engine starts on first use; a style pushed before it knew the engine is pushed again.
  it("pushes the subtitle style again once the engine's abilities are known", async () => {
    const r = rig();
    await vi.runAllTimersAsync();
    await r.store.init();
    const stop = r.engineSettings.watch();
    await r.engineSettings.pushStyle(r.settings.value);
    expect(r.engine.log(["set"]).some((l) => l.startsWith("set:sub-border-style"))).toBe(false);
    r.engine.clear();
    r.engine.answers.set("get:option-info/sub-border-style", {});
    r.engine.prop("idle-active", true);
    await vi.runAllTimersAsync();
    expect(r.engine.log(["set"])).toContain("set:sub-border-style outline-and-shadow");
    stop();
  });
});

describe("picture adjustments", () => {
  it("sanitizes records", () => {
    expect(sanitizeVideo({ crop: "1920x800+0+140" }).crop).toBe("1920x800+0+140");
    expect(sanitizeVideo({ crop: "1920x800" }).crop).toBe("");
    expect(sanitizeVideo({ crop: "192000x800+0+0" }).crop).toBe("");
    expect(sanitizeVideo({ zoom: 1000, rotate: 45, flipH: 1, deinterlace: "yes", hue: -300 })).toMatchObject({
      zoom: 300,
      rotate: 0,
      flipH: false,
      deinterlace: "off",
      hue: -100,
    });
  });

  it("applies the first record with deinterlacing, then only what changed", async () => {
    const r = rig(FULL);
    await r.adjust.patch({ zoom: 200, flipH: true });
    expect(r.engine.log()).toEqual([
      "set:video-zoom 1",
      "command:vf remove @quenhflip",
      "command:vf add @quenhflip:hflip",
      "set:deinterlace no",
    ]);
    r.engine.clear();
    await r.adjust.rotate(-1);
    expect(r.adjust.v.rotate).toBe(270);
    await r.adjust.rotate(1);
    expect(r.adjust.v.rotate).toBe(0);
    expect(r.engine.log()).toEqual(["set:video-rotate 270", "set:video-rotate 0"]);
  });

  it("crops and deinterlaces through filters when the engine lacks the properties", async () => {
    const r = rig(NO_CAPS);
    await r.adjust.patch({ crop: "1920x800+0+140", deinterlace: "auto" });
    expect(r.engine.log()).toEqual([
      "command:vf remove @quencrop",
      "command:vf add @quencrop:lavfi-crop=w=1920:h=800:x=0:y=140",
      "command:vf remove @quendeint",
      "set:deinterlace no",
      "command:vf add @quendeint:lavfi-bwdif=deint=interlaced",
    ]);
    r.engine.clear();
    await r.adjust.clearCrop();
    expect(r.engine.log()).toEqual(["command:vf remove @quencrop"]);
  });

  it("takes a refused value back to the one in effect and does not retry it", async () => {
    const r = rig(FULL);
    await r.adjust.load(null);
    r.engine.answers.set("set:video-crop", new Error("property unavailable"));
    await r.adjust.set("crop", "100x100+0+0");
    expect(r.adjust.v.crop).toBe("");
    r.engine.clear();
    await r.adjust.set("zoom", 150);
    expect(r.engine.log()).toEqual(["set:video-zoom 0.585"]);
  });

  it.each([
    [{ w: 1920, h: 800, x: 0, y: 140 }, "1920x800+0+140"],
    [{ w: 1918, h: 1078, x: 1, y: 1 }, ""],
    [{ w: 700, h: 800, x: 0, y: 0 }, ""],
    [{ w: 1920, h: 800, x: 0, y: 300 }, ""],
    [{ w: Number.NaN, h: 800, x: 0, y: 0 }, ""],
  ])("reads the detector's %j as %s", (rect, text) => {
    const meta = Object.fromEntries(Object.entries(rect).map(([k, v]) => [`lavfi.cropdetect.${k}`, String(v)]));
    expect(cropText(meta, 1920, 1080)).toBe(text);
  });

  it("detects on the picture ahead of a crop filter, so a second detection finds the same bars", async () => {
    const r = rig(NO_CAPS);
    r.store.idle = false;
    r.store.videoParams = { w: 1920, h: 1080 };
    // The engine's filter chain: the detector measures whatever the filters before it leave.
    const chain: string[] = [];
    const label = (f: string) => f.split(":")[0]!;
    r.engine.answers.set("command:vf", (c: { args: unknown[] }) => {
      const [op, filter] = c.args.map(String) as [string, string];
      const at = chain.findIndex((f) => label(f) === label(filter));
      if (op === "remove" && at >= 0) chain.splice(at, 1);
      if (op === "add") chain.push(filter);
      if (op === "pre") chain.unshift(filter);
      return null;
    });
    const band = { w: "1920", h: "800", x: "0", y: "140" };
    r.engine.answers.set("get:vf-metadata/quencd", () => {
      const detector = chain.findIndex((f) => label(f) === "@quencd");
      const crop = chain.findIndex((f) => label(f) === "@quencrop");
      const seen = crop >= 0 && crop < detector ? { ...band, y: "0" } : band;
      return Object.fromEntries(Object.entries(seen).map(([k, v]) => [`lavfi.cropdetect.${k}`, v]));
    });
    await r.adjust.load({ crop: "1920x800+0+140" });
    expect(chain).toEqual(["@quencrop:lavfi-crop=w=1920:h=800:x=0:y=140"]);
    const again = r.adjust.autoCrop();
    await vi.advanceTimersByTimeAsync(250 * 12);
    await again;
    expect(r.adjust.v.crop).toBe("1920x800+0+140");
    expect(chain).toEqual(["@quencrop:lavfi-crop=w=1920:h=800:x=0:y=140"]);
  });

  it("finds black bars, reports what it found, and stops when cancelled", async () => {
    const r = rig(NO_CAPS);
    r.store.idle = false;
    r.store.videoParams = { w: 1920, h: 1080 };
    const shown: string[] = [];
    const show = r.osd.show.bind(r.osd);
    r.osd.show = (kind, text, ms) => {
      shown.push(text);
      show(kind, text, ms);
    };
    r.engine.answers.set("get:vf-metadata/quencd", {
      "lavfi.cropdetect.w": "1920", "lavfi.cropdetect.h": "800", "lavfi.cropdetect.x": "0", "lavfi.cropdetect.y": "140",
    });
    const found = r.adjust.autoCrop();
    await vi.advanceTimersByTimeAsync(250 * 12);
    await found;
    expect(r.adjust.v.crop).toBe("1920x800+0+140");
    expect(shown).toEqual(["검은 띠를 찾는 중…", "검은 띠를 잘라냈어요"]);
    expect(r.engine.calls.filter((c) => c.kind === "get")).toHaveLength(5);

    r.engine.answers.set("get:vf-metadata/quencd", {});
    r.store.paused = true;
    const none = r.adjust.autoCrop();
    await vi.advanceTimersByTimeAsync(250 * 12);
    await none;
    expect(shown.at(-1)).toBe("재생 중에 다시 시도해 주세요");

    r.engine.answers.set("command:vf", (c: { args: unknown[] }) => {
      if (String(c.args[1]).startsWith("@quencrop")) throw new Error("refused");
      return null;
    });
    await r.adjust.clearCrop();
    r.engine.answers.set("get:vf-metadata/quencd", {
      "lavfi.cropdetect.w": "1920", "lavfi.cropdetect.h": "816", "lavfi.cropdetect.x": "0", "lavfi.cropdetect.y": "132",
    });
    const refused = r.adjust.autoCrop();
    await vi.advanceTimersByTimeAsync(250 * 12);
    await refused;
    expect(r.adjust.v.crop).toBe("");
    expect(shown.at(-1)).toBe("검은 띠를 찾지 못했어요");

    r.engine.clear();
    const cancelled = r.adjust.autoCrop();
    await vi.advanceTimersByTimeAsync(300);
    void r.adjust.load(null);
    await vi.advanceTimersByTimeAsync(250 * 12);
    await cancelled;
    expect(r.adjust.detecting).toBe(false);
    expect(r.engine.log(["command"]).at(-1)).toBe("command:vf remove @quencd");
  });
});
