// Picture adjustments: aspect, zoom, pan, rotation, flips, crop with black-bar detection,
// colour and deinterlacing.
import { EngineApi, inShell } from "../api/backend";
import { t } from "../i18n/i18n.svelte";
import { osd as osdStore, type Osd } from "../services/osd.svelte";
import { clamp, roundTo } from "./numbers";
import { player as playerStore, type EngineCaps, type PlayerEngine } from "./player.svelte";

export interface VideoRecord {
  aspect: string;
  zoom: number;
  panX: number;
  panY: number;
  rotate: number;
  flipH: boolean;
  flipV: boolean;
  crop: string;
  brightness: number;
  contrast: number;
  saturation: number;
  gamma: number;
  hue: number;
  deinterlace: "auto" | "on" | "off";
}

export type VideoKey = keyof VideoRecord;

export const VIDEO_DEFAULTS: Readonly<VideoRecord> = Object.freeze({
  aspect: "auto",
  zoom: 100,
  panX: 0,
  panY: 0,
  rotate: 0,
  flipH: false,
  flipV: false,
  crop: "",
  brightness: 0,
  contrast: 0,
  saturation: 0,
  gamma: 0,
  hue: 0,
  deinterlace: "off",
});

const KEYS = Object.keys(VIDEO_DEFAULTS) as VideoKey[];

export const ASPECTS = [
  { id: "auto", label: "자동", override: "no", panscan: 0 },
  { id: "16:9", label: "16:9", override: "16:9", panscan: 0 },
  { id: "4:3", label: "4:3", override: "4:3", panscan: 0 },
  { id: "21:9", label: "21:9", override: "64:27", panscan: 0 },
  { id: "2.35:1", label: "2.35:1", override: "2.35", panscan: 0 },
  { id: "fill", label: "꽉 채우기", override: "no", panscan: 1 },
] as const;

export const COLOR_KEYS = [
  { key: "brightness", label: "밝기" },
  { key: "contrast", label: "대비" },
  { key: "saturation", label: "채도" },
  { key: "gamma", label: "감마" },
  { key: "hue", label: "색조" },
] as const;

export const DEINTERLACE = [
  { id: "auto", label: "자동", engine: "auto" },
  { id: "on", label: "켜기", engine: "yes" },
  { id: "off", label: "끄기", engine: "no" },
] as const;

export const PAN_STEP = 0.05;
const CROP = /^\d{1,5}x\d{1,5}\+\d{1,5}\+\d{1,5}$/;
const COLOR = new Set<VideoKey>(["brightness", "contrast", "saturation", "gamma", "hue"]);

const numberOr = (value: unknown, fallback: number) =>
  typeof value === "number" && !Number.isNaN(value) ? value : fallback;

export function sanitizeVideo(input: unknown): VideoRecord {
  const r = (input && typeof input === "object" && !Array.isArray(input) ? input : {}) as Record<string, unknown>;
  const colour = (key: string) => Math.round(clamp(numberOr(r[key], 0), -100, 100)) || 0;
  return {
    aspect: ASPECTS.some((a) => a.id === r.aspect) ? (r.aspect as string) : "auto",
    zoom: Math.round(clamp(numberOr(r.zoom, 100), 50, 300)),
    panX: clamp(numberOr(r.panX, 0), -1, 1),
    panY: clamp(numberOr(r.panY, 0), -1, 1),
    rotate: [0, 90, 180, 270].includes(r.rotate as number) ? (r.rotate as number) : 0,
    flipH: r.flipH === true,
    flipV: r.flipV === true,
    crop: typeof r.crop === "string" && CROP.test(r.crop) ? r.crop : "",
    brightness: colour("brightness"),
    contrast: colour("contrast"),
    saturation: colour("saturation"),
    gamma: colour("gamma"),
    hue: colour("hue"),
    deinterlace: r.deinterlace === "auto" || r.deinterlace === "on" ? r.deinterlace : "off",
  };
}

export function videoDifference(record: VideoRecord): Partial<VideoRecord> {
  const out: Record<string, unknown> = {};
  for (const key of KEYS) if (record[key] !== VIDEO_DEFAULTS[key]) out[key] = record[key];
  return out as Partial<VideoRecord>;
}

// "WxH+X+Y" as the crop filter's options.
function cropFilter(crop: string): string {
  const [size = "", x = "0", y = "0"] = crop.split("+");
  const [w = "0", h = "0"] = size.split("x");
  return `@quencrop:lavfi-crop=w=${w}:h=${h}:x=${x}:y=${y}`;
}

interface Rect {
  w: number;
  h: number;
  x: number;
  y: number;
}

// A detected rectangle counts only when it is a plausible picture inside the frame.
export function cropText(meta: Record<string, unknown> | null, W: number, H: number): string {
  if (!meta) return "";
  const read = (k: string) => Number(meta[`lavfi.cropdetect.${k}`]);
  const r: Rect = { w: read("w"), h: read("h"), x: read("x"), y: read("y") };
  if (![r.w, r.h, r.x, r.y].every(Number.isFinite)) return "";
  if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0) return "";
  if (r.x + r.w > W || r.y + r.h > H) return "";
  if (W - r.w <= 4 && H - r.h <= 4) return "";
  if (r.w < 0.4 * W || r.h < 0.3 * H) return "";
  return `${r.w}x${r.h}+${r.x}+${r.y}`;
}

const ignore = () => {};
const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export interface VideoAdjustDeps {
  engine: PlayerEngine;
  inShell: boolean;
  caps: () => EngineCaps;
  osd: Osd;
  player: { idle: boolean; paused: boolean; videoParams: { w?: number; h?: number } | null };
}

type Outcome = "applied" | "refused";

export class VideoAdjust {
  v = $state<VideoRecord>({ ...VIDEO_DEFAULTS });
  detecting = $state(false);
  readonly isDefault = $derived(Object.keys(videoDifference(this.v)).length === 0);
  #applied: Record<VideoKey, unknown> = { ...VIDEO_DEFAULTS, deinterlace: "unknown" };
  #queue: Promise<void> = Promise.resolve();
  #generation = 0;

  constructor(private readonly deps: VideoAdjustDeps) {}

  #apply(): Promise<void> {
    const run = this.#queue.then(() => this.#applyNow());
    this.#queue = run.catch(ignore);
    return this.#queue;
  }

  async #applyNow(): Promise<void> {
    if (!this.deps.inShell) return;
    for (const key of KEYS) {
      const want = this.v[key];
      if (want === this.#applied[key]) continue;
      const outcome = await this.#applyKey(key, want as never);
      if (outcome === "applied") this.#applied[key] = want;
      // A refused value is taken back to the one in effect, so nothing shows it and it is not retried.
      else if (this.v[key] === want && this.#applied[key] !== "unknown")
        (this.v as unknown as Record<string, unknown>)[key] = this.#applied[key];
      else this.#applied[key] = want;
    }
  }

  async #applyKey<K extends VideoKey>(key: K, value: VideoRecord[K]): Promise<Outcome> {
    const e = this.deps.engine;
    const ok = (p: Promise<unknown>) => p.then(() => "applied" as Outcome, () => "refused" as Outcome);
    switch (key) {
      case "aspect": {
        const choice = ASPECTS.find((a) => a.id === value) ?? ASPECTS[0];
        const first = await ok(e.set("video-aspect-override", choice.override));
        const second = await ok(e.set("panscan", choice.panscan));
        return first === "applied" && second === "applied" ? "applied" : "refused";
      }
      case "zoom":
        return ok(e.set("video-zoom", roundTo(Math.log2(clamp(value as number, 50, 300) / 100), 3)));
      case "panX":
        return ok(e.set("video-pan-x", value as number));
      case "panY":
        return ok(e.set("video-pan-y", value as number));
      case "rotate":
        return ok(e.set("video-rotate", value as number));
      case "flipH":
      case "flipV": {
        const label = key === "flipH" ? "@quenhflip" : "@quenvflip";
        await e.command("vf", "remove", label).catch(ignore);
        if (!value) return "applied";
        return ok(e.command("vf", "add", `${label}:${key === "flipH" ? "hflip" : "vflip"}`));
      }
      case "crop":
        return this.#crop(value as string);
      case "deinterlace":
        return this.#deinterlace(value as VideoRecord["deinterlace"]);
      default:
        if (COLOR.has(key)) return ok(e.set(key, value as number));
        return "applied";
    }
  }

  async #crop(crop: string): Promise<Outcome> {
    const e = this.deps.engine;
    if (this.deps.caps().videoCrop) {
      try {
        await e.set("video-crop", crop);
        return "applied";
      } catch {
        if (crop !== "") return "refused";
        return e.set("video-crop", "0x0").then(() => "applied" as Outcome, () => "refused" as Outcome);
      }
    }
    await e.command("vf", "remove", "@quencrop").catch(ignore);
    if (crop === "") return "applied";
    return e.command("vf", "add", cropFilter(crop)).then(() => "applied" as Outcome, () => "refused" as Outcome);
  }

  async #deinterlace(mode: VideoRecord["deinterlace"]): Promise<Outcome> {
    const e = this.deps.engine;
    const choice = DEINTERLACE.find((d) => d.id === mode) ?? DEINTERLACE[2];
    if (this.deps.caps().deinterlaceAuto) {
      if (await e.set("deinterlace", choice.engine).then(() => true, () => false)) return "applied";
      if (mode !== "auto") return "refused";
      return e.set("deinterlace", "no").then(() => "refused" as Outcome, () => "refused" as Outcome);
    }
    await e.command("vf", "remove", "@quendeint").catch(ignore);
    if (mode !== "auto") return e.set("deinterlace", choice.engine).then(() => "applied" as Outcome, () => "refused" as Outcome);
    await e.set("deinterlace", "no").catch(ignore);
    return e
      .command("vf", "add", "@quendeint:lavfi-bwdif=deint=interlaced")
      .then(() => "applied" as Outcome, () => "refused" as Outcome);
  }

  set<K extends VideoKey>(key: K, value: VideoRecord[K]): Promise<void> {
    if (this.v[key] === value) return this.#queue;
    return this.patch({ [key]: value } as Partial<VideoRecord>);
  }

  patch(partial: Partial<VideoRecord>): Promise<void> {
    this.v = sanitizeVideo({ ...this.v, ...partial });
    return this.#apply();
  }

  #cancelDetection(): void {
    this.#generation++;
    this.detecting = false;
  }

  load(record: Partial<VideoRecord> | null): Promise<void> {
    this.#cancelDetection();
    this.v = sanitizeVideo({ ...VIDEO_DEFAULTS, ...(record ?? {}) });
    return this.#apply();
  }

  async reset(): Promise<void> {
    const done = this.load(null);
    this.deps.osd.show("info", t("화면 조정을 원래대로 돌렸어요"));
    await done;
  }

  async setAspect(id: string): Promise<void> {
    const choice = ASPECTS.find((a) => a.id === id);
    if (!choice) return;
    await this.set("aspect", choice.id);
    if (this.v.aspect === choice.id) this.deps.osd.show("info", t("화면 비율 {aspect}", { aspect: t(choice.label) }));
  }

  async rotate(step = 1): Promise<void> {
    const quarter = Math.round(this.v.rotate / 90);
    const deg = ((((quarter + step) % 4) + 4) % 4) * 90;
    await this.set("rotate", deg);
    if (this.v.rotate === deg) this.deps.osd.show("info", t("회전 {deg}°", { deg }));
  }

  pan(dx: number, dy: number): Promise<void> {
    const axis = (value: number, d: number) => roundTo(clamp(value + d * PAN_STEP, -1, 1), 2);
    return this.patch({ panX: axis(this.v.panX, dx), panY: axis(this.v.panY, dy) });
  }

  resetZoomPan(): Promise<void> {
    return this.patch({ zoom: 100, panX: 0, panY: 0 });
  }

  clearCrop(): Promise<void> {
    this.#cancelDetection();
    return this.set("crop", "");
  }

  async autoCrop(): Promise<void> {
    const { engine, player, osd } = this.deps;
    if (!this.deps.inShell || this.detecting || player.idle) return;
    const generation = ++this.#generation;
    const current = () => this.#generation === generation;
    const W = player.videoParams?.w ?? 0;
    const H = player.videoParams?.h ?? 0;
    this.detecting = true;
    osd.show("info", t("검은 띠를 찾는 중…"), 2500);
    let answered = false;
    let last = "";
    try {
      await engine.command("vf", "remove", "@quencd").catch(ignore);
      // A crop done by a filter would otherwise be measured already cropped, and the result
      // applied against the whole picture.
      const where = this.deps.caps().videoCrop ? "add" : "pre";
      await engine.command("vf", where, "@quencd:lavfi-cropdetect=limit=0.094:round=2:reset=0");
      let same = 0;
      for (let round = 1; round <= 12 && current(); round++) {
        await sleep(250);
        const meta = await engine.get<Record<string, unknown>>("vf-metadata/quencd").catch(() => null);
        if (meta && typeof meta === "object" && Object.keys(meta).length > 0) {
          const text = cropText(meta, W, H);
          same = answered && text === last ? same + 1 : 1;
          answered = true;
          last = text;
        }
        if (answered && round >= 5 && same >= 3) break;
      }
    } catch {
      answered = false;
    }
    await engine.command("vf", "remove", "@quencd").catch(ignore);
    if (!current()) return;
    this.detecting = false;
    if (!answered) {
      osd.show("info", player.paused ? t("재생 중에 다시 시도해 주세요") : t("검은 띠를 찾지 못했어요"));
      return;
    }
    if (last === "") {
      osd.show("info", t("잘라낼 검은 띠가 없어요"));
      return;
    }
    await this.set("crop", last);
    if (!current()) return;
    osd.show("info", this.v.crop === last ? t("검은 띠를 잘라냈어요") : t("검은 띠를 찾지 못했어요"));
  }
}

export const videoAdjust = new VideoAdjust({
  engine: EngineApi,
  inShell,
  caps: () => playerStore.engineCaps,
  osd: osdStore,
  player: playerStore,
});
