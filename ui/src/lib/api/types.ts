// Backend records as the page reads them.

export type Dispose = () => void;

export type LaunchAction = { kind: "openDialog" } | { kind: "view"; view: string };

export interface StorageUsage {
  podcastsBytes: number;
  thumbsBytes: number;
  recordingsBytes: number | null;
}

export interface RecorderState {
  recording: boolean;
  path: string | null;
  title: string | null;
  started: number | null;
  reason: "stream-changed" | "stream-ended" | null;
  saved?: RecordingEntry;
}

export interface RecordingEntry {
  path: string;
  name: string;
  size: number;
  duration: number | null;
  created: number;
}

export type EndReason = "eof" | "stop" | "quit" | "error" | "redirect" | "unknown";

export type MpvEvent =
  // The entry id is that of the engine's playlist entry the event belongs to.
  | { type: "start-file" | "file-loaded"; playlist_entry_id?: number }
  | {
      type:
        | "seek"
        | "playback-restart"
        | "video-reconfig"
        | "audio-reconfig"
        | "shutdown"
        // The backend cut a list the engine expanded itself (one read from a server).
        | "list-cut";
    }
  | { type: "end-file"; reason: EndReason; error?: string; playlist_entry_id?: number }
  | { type: "property-change"; name: string; value: unknown }
  | { type: "command-reply"; id: number; error?: string }
  | { type: "log"; prefix: string; level: string; text: string };

export type HistoryKind = "video" | "audio" | "radio" | "live" | "podcast";

export interface HistoryItem {
  url: string;
  title: string;
  kind: HistoryKind | string;
  position: number;
  duration: number;
  source?: string;
  artwork?: string;
  extra?: unknown;
}

export interface HistoryEntry extends HistoryItem {
  id: string;
  updatedAt: number;
}

export interface Bookmark {
  name: string;
  time: number;
  created: number;
}

export interface FolderSkip {
  introStart?: number | null;
  introEnd?: number | null;
  outroLen?: number | null;
  auto: boolean;
}

export interface LibraryFile {
  path: string;
  name: string;
  size: number;
  modified: number;
  kind: "video" | "audio";
}

export interface SubCue {
  start: number;
  end: number;
  text: string;
}

export interface SmiPart {
  path: string;
  lang: string;
  title: string;
  combined: boolean;
  // Classes beyond the split ones stayed in the SAMI track.
  rest?: boolean;
}

export interface SystemFont {
  family: string;
  label: string;
  korean: boolean;
}

// One audio file of the music library, with its keys in the backend's order. Unknown
// numbers are 0, never null.
export interface Song {
  path: string;
  title: string;
  artist: string;
  album: string;
  albumArtist: string;
  track: number;
  disc: number;
  year: number;
  genre: string;
  duration: number;
  size: number;
  modified: number;
  added: number;
  art: string | null;
  lyrics: boolean;
}

export interface MusicLibrary {
  songs: Song[];
  folders: string[];
  scannedAt: number;
}

export interface MusicScanProgress {
  done: number;
  total: number;
  stage: "walk" | "read" | "done";
}

export interface Lyrics {
  text: string;
  source: "lrc" | "tag";
}

export interface Playlist {
  id: string;
  name: string;
  created: number;
  updated: number;
  paths: string[];
}

export interface PlaylistsDoc {
  version: number;
  playlists: Playlist[];
  plays: Record<string, { count: number; last: number }>;
}

export interface YtdlpStatus {
  installed: boolean;
  version: string | null;
  path: string | null;
  checkedAt: number | null;
  busy: boolean;
}

export interface YtdlpProgress {
  stage: "check" | "download" | "verify" | "ready" | "error";
  progress: number;
  // "deno" for Deno's step, the version for "ready", the text for "error", else null
  message: string | null;
}

export interface UpdateInfo {
  current: string;
  latest: string | null;
  newer: boolean;
  url: string;
  installer: string | null;
}

export interface UpdateProgress {
  stage: "download" | "verify" | "ready" | "error";
  received: number;
  total: number;
  version: string;
  message: string;
}

export interface Station {
  id: string;
  name: string;
  streamUrl: string;
  source: "kbox" | "radio-browser";
  frequency: string;
  genre: string;
  country: string;
  favicon: string;
  homepage: string;
  codec: string;
  bitrate: number;
  now: string;
}

export interface LiveChannel {
  id: string;
  number: number;
  name: string;
  category: string;
  streamUrl: string;
  logo: string;
  now: string;
  status: "ok" | "down";
}

export interface ReplayShow {
  id: string;
  name: string;
  kind: string;
  episodes: number;
  thumbnail: string;
}

export interface ReplayItem {
  title: string;
  url: string;
  duration: number;
  thumbnail: string;
  year: number | null;
  no: number | null;
}

export interface ReplayCatalogue {
  shows: ReplayShow[];
  films: ReplayItem[];
}

export interface KboxPodcast {
  feedUrl: string;
  title: string;
  author: string;
  genre: string;
  artwork: string;
  episodes: number;
}

export interface PodcastShow {
  feedUrl: string;
  title: string;
  author: string;
  artwork: string;
  description: string;
  newCount: number;
  speed: number;
  skipSilence: boolean;
  lastRefreshed: number;
  autoDownload: number;
  cleanupDays: number;
  notify: boolean;
  downloadCount: number;
}

export interface PodcastShowPatch {
  speed?: number;
  notify?: boolean;
  skipSilence?: boolean;
  autoDownload?: number;
  cleanupDays?: number;
}

export interface PodcastEpisode {
  id: string;
  feedUrl: string;
  title: string;
  description: string;
  pubDate: number;
  duration: number;
  audioUrl: string;
  played: boolean;
  position: number;
  localPath?: string;
}

export interface PodcastSearchResult {
  feedUrl: string;
  title: string;
  author: string;
  artwork: string;
}

export interface PodcastDownload {
  feedUrl: string;
  episodeId: string;
  state: "progress" | "done" | "cancelled" | "error" | "deleted";
  received: number;
  total: number;
  localPath?: string;
  error?: string;
}

export interface SubProbe {
  query: string;
  parsed: { title: string; season: number | null; episode: number | null; year: number | null };
  local: boolean;
}

export interface SubResult {
  id: string;
  provider: "oscom" | "osorg" | "gestdown";
  name: string;
  title: string;
  season: number | null;
  episode: number | null;
  lang: string;
  format: string;
  downloads: number;
  rating: number;
  hashMatch: boolean;
  hi: boolean;
  download: string;
  encoding: string | null;
  score: number;
}

export interface SubDownload {
  path: string;
  lang: string;
  title: string;
}

export interface ClipResult {
  id: number;
  path: string;
  size: number;
  mode: ClipMode;
  elapsedMs: number;
  encoder: string | null;
}

export type ClipMode = "copy" | "mp4" | "gif";

export interface ClipProgress {
  id: number;
  mode: ClipMode;
  progress: number;
  done: boolean;
  path: string | null;
  error: string | null;
}

export interface TranscribeStatus {
  whisperReady: boolean;
  whisperSizeMB: number;
  models: Array<{ id: "base" | "small"; label: string; sizeMB: number; downloaded: boolean }>;
  busy: number | null;
}

export interface TranscribeProgress {
  jobId: number;
  stage: "download" | "extract" | "transcribe" | "done" | "error";
  progress: number;
  message: string;
  path: string | null;
  cancelled: boolean;
}

export interface MediaSessionMeta {
  title: string;
  artist: string;
  artwork?: string;
  kind?: "video" | "audio" | "radio" | "live" | "podcast";
  // Whether "next" and "previous" find anything: the desktop greys out what is not there.
  canNext?: boolean;
  canPrevious?: boolean;
}

export type MediaAction = "previous" | "next" | "stop";

export interface AssocStatus {
  registered: boolean;
  quen: string[];
  other: string[];
  verbs: boolean;
}
