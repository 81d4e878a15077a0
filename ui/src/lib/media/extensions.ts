// Which files the page treats as video, audio or subtitles, by extension.
import { extOf, isNetworkAddress } from "../paths";

export const SUBTITLE_EXTENSIONS = [
  "srt", "smi", "sami", "ass", "ssa", "vtt", "sub", "idx", "sup", "sbv", "lrc", "txt", "rt", "jss",
  "aqt", "ttml", "dfxp",
] as const;
export const VIDEO_EXTENSIONS = [
  "mp4", "mkv", "avi", "mov", "webm", "flv", "wmv", "m4v", "ts", "m2ts", "mpg", "mpeg", "3gp", "ogv",
] as const;
export const AUDIO_EXTENSIONS = [
  "mp3", "flac", "wav", "aac", "ogg", "opus", "m4a", "wma", "ape", "aiff", "alac",
] as const;

const SUBTITLES = new Set<string>(SUBTITLE_EXTENSIONS);
const VIDEOS = new Set<string>(VIDEO_EXTENSIONS);
const AUDIO = new Set<string>(AUDIO_EXTENSIONS);

export const isSubtitleFile = (path: string) => SUBTITLES.has(extOf(path));
export const isVideoFile = (path: string) => VIDEOS.has(extOf(path));
export const isAudioFile = (path: string) => AUDIO.has(extOf(path));
export const isMediaFile = (path: string) => isVideoFile(path) || isAudioFile(path);

export interface Classified {
  media: string[];
  subtitles: string[];
  other: string[];
}

// Network addresses count as media; folders land among the others.
export function classifyPaths(paths: readonly string[]): Classified {
  const out: Classified = { media: [], subtitles: [], other: [] };
  for (const path of paths) {
    if (!path) continue;
    if (isNetworkAddress(path) || isMediaFile(path)) out.media.push(path);
    else if (isSubtitleFile(path)) out.subtitles.push(path);
    else out.other.push(path);
  }
  return out;
}

// The audio endings that make an opened address count as audio.
const KIND_AUDIO = /\.(mp3|flac|wav|aac|ogg|opus|m4a|wma|ape|alac|aif|aiff)$/i;

export function kindFromUrl(address: string): "audio" | "video" {
  return KIND_AUDIO.test(address.split("?")[0] ?? "") ? "audio" : "video";
}
