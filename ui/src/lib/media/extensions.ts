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

// What the open dialog offers.
export const VIDEO_EXT = [
  "mkv", "mp4", "avi", "mov", "wmv", "webm", "m4v", "ts", "m2ts", "flv", "mpg", "mpeg", "3gp", "ogv",
] as const;
export const AUDIO_EXT = ["mp3", "flac", "wav", "aac", "ogg", "opus", "m4a", "wma", "ape", "aiff"] as const;
export const PLAYLIST_EXT = ["m3u", "m3u8", "pls", "cue"] as const;

// Lists of entries the engine plays one after another, each a file with its own title.
const ENTRY_LIST = /\.(m3u8?|pls)$/i;

export function isEntryList(address: string): boolean {
  return ENTRY_LIST.test(address.split(/[?#]/)[0] ?? "");
}

// Addresses ending in one of these are media themselves, not pages of an online-video site.
export const DIRECT_MEDIA_EXT = [
  "mkv", "mp4", "m4v", "webm", "mov", "avi", "wmv", "flv", "ts", "m2ts", "mts", "mpg", "mpeg", "3gp", "ogv",
  "mp3", "aac", "m4a", "flac", "wav", "ogg", "oga", "opus", "wma", "ape", "aiff", "mka", "m3u", "m3u8", "pls",
  "mpd", "ism", "isml", "xspf", "asx", "nsv",
] as const;

export const ONLINE_VIDEO_DOMAINS = [
  "youtube.com", "youtu.be", "youtube-nocookie.com", "vimeo.com", "twitch.tv", "dailymotion.com",
  "soundcloud.com", "bilibili.com", "nicovideo.jp", "tiktok.com", "instagram.com", "x.com", "twitter.com",
  "facebook.com", "tv.naver.com", "chzzk.naver.com", "tv.kakao.com", "afreecatv.com", "sooplive.co.kr",
  "bandcamp.com", "mixcloud.com", "rumble.com", "streamable.com",
] as const;
