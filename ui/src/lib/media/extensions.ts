// Which files the page treats as video, audio or subtitles, by extension: the table the
// backend is built from too.
import table from "../../../../share/media-endings.json";
import { extOf, isNetworkAddress } from "../paths";

type Kind = "video" | "audio" | "playlist" | "subtitle";
type Flag = keyof typeof table.flags;
interface Ending {
  ending: string;
  kind: string;
  flags: string[];
}
const ENDINGS: readonly Ending[] = table.endings;

// The endings that carry `flag` and are of one of `kinds` (any kind when none is named), in the
// table's order.
function endings(flag: Flag, ...kinds: Kind[]): readonly string[] {
  return ENDINGS.filter((e) => e.flags.includes(flag) && (kinds.length === 0 || kinds.includes(e.kind as Kind))).map(
    (e) => e.ending,
  );
}

export const SUBTITLE_EXTENSIONS = endings("listed", "subtitle");
export const VIDEO_EXTENSIONS = endings("listed", "video");
export const AUDIO_EXTENSIONS = endings("listed", "audio");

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

// Every ending of audio, listed or not, makes an opened address count as audio.
const KIND_AUDIO = new Set(ENDINGS.filter((e) => e.kind === "audio").map((e) => e.ending));

export function kindFromUrl(address: string): "audio" | "video" {
  return KIND_AUDIO.has(extOf(address.split("?")[0] ?? "", "posix")) ? "audio" : "video";
}

// What the open dialog offers.
export const VIDEO_EXT = endings("open", "video");
export const AUDIO_EXT = endings("open", "audio");
export const PLAYLIST_EXT = endings("open", "playlist");

// Lists of entries the engine plays one after another, each a file with its own title.
const ENTRY_LIST = new Set(endings("entryList"));

export function isEntryList(address: string): boolean {
  return ENTRY_LIST.has(extOf(address.split(/[?#]/)[0] ?? "", "posix"));
}

// The files the music pages import playlists from.
export const MUSIC_LIST_EXT = endings("musicList");
const MUSIC_LIST = new Set(MUSIC_LIST_EXT);
export const isMusicListFile = (path: string) => MUSIC_LIST.has(extOf(path, "posix"));

// Addresses ending in one of these are media themselves, not pages of an online-video site.
export const DIRECT_MEDIA_EXT = endings("direct");

export const ONLINE_VIDEO_DOMAINS = [
  "youtube.com", "youtu.be", "youtube-nocookie.com", "vimeo.com", "twitch.tv", "dailymotion.com",
  "soundcloud.com", "bilibili.com", "nicovideo.jp", "tiktok.com", "instagram.com", "x.com", "twitter.com",
  "facebook.com", "tv.naver.com", "chzzk.naver.com", "tv.kakao.com", "afreecatv.com", "sooplive.co.kr",
  "bandcamp.com", "mixcloud.com", "rumble.com", "streamable.com",
] as const;
