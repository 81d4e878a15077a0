// Short human names for tracks, chapters and the playing video.
import { t } from "../i18n/i18n.svelte";
import { lastSegment } from "../paths";
import type { Chapter, Track, VideoParams } from "./player.svelte";

export { isLocalAddress } from "../paths";

const CODECS: Record<string, string> = {
  hevc: "HEVC", h265: "HEVC", h264: "H.264", avc: "H.264", av1: "AV1", vp9: "VP9", vp8: "VP8",
  mpeg2video: "MPEG-2", mpeg4: "MPEG-4", vc1: "VC-1", prores: "ProRes", aac: "AAC", ac3: "AC-3",
  eac3: "E-AC-3", dts: "DTS", flac: "FLAC", opus: "Opus", vorbis: "Vorbis", mp3: "MP3",
  pcm_s16le: "PCM", subrip: "SRT", srt: "SRT", ass: "ASS", ssa: "SSA", webvtt: "VTT",
  hdmv_pgs_subtitle: "PGS", dvd_subtitle: "VobSub", mov_text: "TX3G", truehd: "TrueHD",
};

const LANGUAGES: Record<string, string> = {
  ko: "한국어", kor: "한국어", en: "English", eng: "English", ja: "日本語", jpn: "日本語",
  zh: "中文", chi: "中文", zho: "中文", es: "Español", spa: "Español", fr: "Français",
  fre: "Français", fra: "Français", de: "Deutsch", ger: "Deutsch", deu: "Deutsch",
  ru: "Русский", rus: "Русский", it: "Italiano", ita: "Italiano", pt: "Português",
  por: "Português", th: "ไทย", tha: "ไทย", vi: "Tiếng Việt", vie: "Tiếng Việt",
};

const DECODERS: Record<string, string> = {
  d3d11va: "D3D11VA", dxva2: "DXVA2", nvdec: "NVDEC", cuda: "CUDA", vulkan: "Vulkan",
  qsv: "Quick Sync", amf: "AMF",
};

export function codecName(codec: string | null | undefined): string {
  if (!codec) return "";
  return CODECS[codec.toLowerCase()] ?? codec.toUpperCase();
}

const CLASSES: ReadonlyArray<readonly [number, number, string]> = [
  [7600, 4300, "4320p"],
  [3800, 2100, "2160p"],
  [2500, 1400, "1440p"],
  [1900, 1000, "1080p"],
  [1260, 700, "720p"],
];

export function resolutionLabel(width: number, height: number): string {
  if (!(width > 0 && height > 0)) return "";
  const found = CLASSES.find(([w, h]) => width >= w || height >= h);
  return found ? found[2] : `${height}p`;
}

export function bitDepth(format: unknown): number {
  if (typeof format !== "string") return 8;
  const p0 = /^p0(10|12|16)$/.exec(format);
  if (p0) return Number(p0[1]);
  const planar = /p(9|10|12|14|16)(le|be)?$/.exec(format);
  return planar ? Number(planar[1]) : 8;
}

export function hdrLabel(params: VideoParams | null | undefined): string {
  const curve = params?.gamma ?? params?.transfer;
  if (curve === "pq") return "HDR10";
  if (curve === "hlg") return "HLG";
  return "";
}

export function isHardwareDecoding(decoder: string | null | undefined): boolean {
  return !!decoder && decoder !== "no";
}

export function decoderLabel(decoder: string | null | undefined): string {
  if (!decoder || !isHardwareDecoding(decoder)) return t("소프트웨어");
  const copy = decoder.endsWith("-copy");
  const name = copy ? decoder.slice(0, -5) : decoder;
  return (DECODERS[name] ?? name.toUpperCase()) + (copy ? " (copy)" : "");
}

export function videoSummary(
  params: VideoParams | null | undefined,
  decoder: string | null | undefined,
  tracks: readonly Track[],
): string {
  if (!params) return "";
  const width = params.w ?? params.dw ?? 0;
  const height = params.h ?? params.dh ?? 0;
  const videos = tracks.filter((track) => track.type === "video");
  const track = videos.find((v) => v.selected) ?? videos[0];
  const codec = codecName(track?.codec);
  const depth = bitDepth(params.pixelformat);
  const parts = [
    resolutionLabel(width, height),
    codec && (depth > 8 ? `${codec} ${depth}bit` : codec),
    hdrLabel(params),
    isHardwareDecoding(decoder) ? t("하드웨어 가속") : t("소프트웨어 디코딩"),
  ];
  return parts.filter(Boolean).join(" · ");
}

export function languageName(code: string | null | undefined): string {
  if (!code) return "";
  return LANGUAGES[code.toLowerCase()] ?? code;
}

export function trackLabel(track: Track): string {
  const name = languageName(track.lang);
  const title = track.title ?? "";
  if (name && title && !title.toLowerCase().includes(name.toLowerCase()) && title.length < 28)
    return `${name} · ${title}`;
  if (name) return name;
  if (title) return title;
  const file = track["external-filename"];
  if (file) return lastSegment(file);
  return t("트랙 {n}", { n: track.id });
}

export function trackDetail(track: Track): string {
  const codec = codecName(track.codec);
  const parts =
    track.type === "audio"
      ? [codec, track["demux-channel-count"] !== undefined ? `${track["demux-channel-count"]}ch` : ""]
      : [codec, track.external ? t("자동으로 찾음") : t("영상에 포함")];
  return parts.filter(Boolean).join(" · ");
}

export function chapterIndexAt(chapters: readonly Chapter[], seconds: number): number {
  let found = -1;
  for (let i = 0; i < chapters.length; i++) {
    if ((chapters[i]?.time ?? Infinity) <= seconds + 0.001) found = i;
  }
  return found;
}

const GENERIC = /^(?:chapter|챕터|チャプター|章节|chap\.?)\s*\d*$/i;

function isGeneric(title: string): boolean {
  return title === "" || GENERIC.test(title) || /^\d+$/.test(title) || /^\d\d:\d\d/.test(title);
}

export function chapterLabel(chapters: readonly Chapter[], index: number): string {
  const chapter = chapters[index];
  if (!chapter) return "";
  const title = (chapter.title ?? "").trim();
  const n = index + 1;
  return isGeneric(title) ? t("{n}장", { n }) : t("{n}장 · {title}", { n, title });
}
