// The page's one gateway to the backend: named commands and named events.
import { bridgeOf, type QuenBridge } from "../bridge";
import type { Settings, SettingsPatch } from "./settings";
import type * as R from "./types";

export { inShell } from "../bridge";
export type { Dispose } from "./types";

export type Args = Record<string, unknown>;
type Release = () => void;

function bridge(): QuenBridge | undefined {
  return bridgeOf(typeof window === "undefined" ? undefined : window);
}

export function call<T>(cmd: string, args: Args = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error("not running in the Quen Player window"));
  try {
    return b.invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

interface Envelope {
  event?: string;
  id?: number;
  payload: unknown;
}

export interface ListenOptions {
  target?: string;
}

// Completes with the release once the registration is in place.
export async function listen<T>(
  event: string,
  handler: (payload: T) => void,
  _options: ListenOptions = {},
): Promise<Release> {
  const b = bridge();
  if (!b) throw new Error("not running in the Quen Player window");
  const release = await b.listen(event, (envelope) => handler((envelope as Envelope).payload as T));
  return release;
}

export async function once<T>(
  event: string,
  handler: (payload: T) => void,
  options: ListenOptions = {},
): Promise<Release> {
  let release: Release | null = null;
  let fired = false;
  const unlisten = await listen<T>(
    event,
    (payload) => {
      if (fired) return;
      fired = true;
      release?.();
      handler(payload);
    },
    options,
  );
  release = unlisten;
  if (fired) unlisten();
  return unlisten;
}

// Every thumbnail_at sent: the backend answers null to a request that a newer one superseded,
// so a null answer is final only when nothing else was sent while it was in flight.
let thumbnailsSent = 0;
export const thumbnailsSentCount = (): number => thumbnailsSent;

const on =
  <T>(event: string) =>
  (handler: (payload: T) => void) =>
    listen<T>(event, handler);

export const BackendApi = {
  settings: {
    get: () => call<Settings>("settings_get"),
    set: (patch: SettingsPatch) => call<Settings>("settings_set", { patch }),
    stage: (patch: SettingsPatch) => call<null>("settings_stage", { patch }),
  },
  history: {
    list: (limit = 50) => call<R.HistoryEntry[]>("history_list", { limit }),
    upsert: (item: R.HistoryItem) => call<unknown>("history_upsert", { item }),
    remove: (id: string) => call<unknown>("history_remove", { id }),
    clear: () => call<unknown>("history_clear"),
    position: (url: string) => call<number | null>("history_position", { url }),
    get: (url: string) => call<R.HistoryEntry | null>("history_get", { url }),
    lookup: (urls: string[]) => call<Array<R.HistoryEntry | null>>("history_lookup", { urls }),
  },
  subLines: {
    cues: (path: string, mkvTrack: number | null, codepage: string | null, fps = 0) =>
      call<R.SubCue[]>("sub_cues", { path, mkvTrack, codepage, fps }),
    prepare: (path: string) => call<string>("sub_prepare", { path }),
    saveText: (path: string, text: string) => call<null>("text_save", { path, text }),
    smiSplit: (path: string) => call<R.SmiPart[]>("smi_split", { path }),
    systemFonts: () => call<R.SystemFont[]>("system_fonts"),
    subFonts: () => call<string[]>("sub_fonts"),
  },
  marks: {
    bookmarks: (path: string) => call<R.Bookmark[]>("bookmarks_get", { path }),
    setBookmarks: (path: string, list: R.Bookmark[]) =>
      call<R.Bookmark[]>("bookmarks_set", { path, list }),
    folderSkip: (folder: string) => call<R.FolderSkip | null>("folder_skip_get", { folder }),
    setFolderSkip: (folder: string, skip: R.FolderSkip | null) =>
      call<R.FolderSkip | null>("folder_skip_set", { folder, skip }),
  },
  backup: {
    export: (path: string) => call<null>("settings_export", { path }),
    import: (path: string) => call<Settings>("settings_import", { path }),
  },
  window: {
    reveal: () => call<null>("window_reveal"),
    hold: (on: boolean) => call<null>("window_state_hold", { on }),
    setFullscreen: (on: boolean) => call<null>("window_set_fullscreen", { on }),
  },
  library: {
    scan: (folder: string) => call<R.LibraryFile[]>("library_scan", { folder }),
    next: (path: string) => call<string | null>("library_next", { path }),
    previous: (path: string) => call<string | null>("library_previous", { path }),
  },
  i18n: {
    resolve: (setting: string) => call<string>("i18n_resolve", { setting }),
  },
  music: {
    // music_library and music_read_files never fail on the backend's side.
    library: () => call<R.MusicLibrary>("music_library"),
    scan: (folders: string[]) => call<R.MusicLibrary>("music_scan", { folders }),
    onScan: on<R.MusicScanProgress>("music-scan"),
    lyrics: (path: string) => call<R.Lyrics | null>("music_lyrics", { path }),
    defaultFolder: () => call<string | null>("music_default_folder"),
    artFile: (key: string) => call<string | null>("music_art_file", { key }),
    playlists: () => call<R.PlaylistsDoc>("music_playlists"),
    setPlaylists: (playlists: R.Playlist[]) => call<unknown>("music_playlists_set", { playlists }),
    recordPlay: (path: string) => call<unknown>("music_play_record", { path }),
    clearPlays: () => call<unknown>("music_plays_clear"),
    readM3u: (path: string) => call<string>("music_m3u_read", { path }),
    writeM3u: (path: string, text: string) => call<unknown>("music_m3u_write", { path, text }),
    pathsExist: (paths: string[]) => call<boolean[]>("music_paths_exist", { paths }),
    readFiles: (paths: string[]) => call<R.Song[]>("music_read_files", { paths }),
  },
  radio: {
    stations: () => call<R.Station[]>("radio_stations"),
    search: (query: string, country?: string) => call<R.Station[]>("radio_search", { query, country }),
  },
  live: {
    channels: () => call<R.LiveChannel[]>("live_channels"),
  },
  assoc: {
    setup: () => call<R.AssocStatus>("assoc_setup"),
    status: () => call<R.AssocStatus>("assoc_status"),
    register: () => call<R.AssocStatus>("assoc_register"),
    unregister: () => call<R.AssocStatus>("assoc_unregister"),
  },
  kbox: {
    resolve: (url: string, fresh = false) => call<string>("kbox_resolve", { url, fresh }),
    podcasts: () => call<R.KboxPodcast[]>("kbox_podcasts"),
    replay: () => call<R.ReplayCatalogue>("kbox_replay"),
    showEpisodes: (id: string) => call<R.ReplayItem[]>("kbox_show_episodes", { id }),
  },
  podcast: {
    search: (term: string) => call<R.PodcastSearchResult[]>("podcast_search", { term }),
    list: () => call<R.PodcastShow[]>("podcast_list"),
    subscribe: (feedUrl: string) => call<R.PodcastShow>("podcast_subscribe", { feedUrl }),
    unsubscribe: (feedUrl: string) => call<null>("podcast_unsubscribe", { feedUrl }),
    refresh: () => call<R.PodcastShow[]>("podcast_refresh"),
    // opened: the user opened the list, which marks its episodes as seen.
    episodes: (feedUrl: string, opened = false) => call<R.PodcastEpisode[]>("podcast_episodes", { feedUrl, opened }),
    update: (feedUrl: string, patch: R.PodcastShowPatch) =>
      call<R.PodcastShow>("podcast_update", { feedUrl, patch }),
    markEpisode: (feedUrl: string, episodeId: string, patch: { played?: boolean; position?: number }) =>
      call<unknown>("podcast_mark_episode", { feedUrl, episodeId, patch }),
    download: (feedUrl: string, episodeId: string) =>
      call<null>("podcast_download", { feedUrl, episodeId }),
    cancelDownload: (feedUrl: string, episodeId: string) =>
      call<null>("podcast_download_cancel", { feedUrl, episodeId }),
    deleteDownload: (feedUrl: string, episodeId: string) =>
      call<null>("podcast_download_delete", { feedUrl, episodeId }),
    downloads: () => call<R.PodcastDownload[]>("podcast_downloads"),
    onDownload: on<R.PodcastDownload>("podcast-download"),
    onUpdated: on<R.PodcastShow[]>("podcasts-updated"),
  },
  storage: {
    usage: () => call<R.StorageUsage>("storage_usage"),
    clear: (kind: "thumbs" | "podcasts") => call<R.StorageUsage>("storage_clear", { kind }),
  },
  mediaSession: {
    set: (meta: R.MediaSessionMeta) => call<null>("media_session_set", { meta }),
    onAction: on<R.MediaAction>("smtc-action"),
    onVolume: on<number>("smtc-volume"),
  },
  app: {
    launchArgs: () => call<string[]>("app_launch_args"),
    onOpenFiles: on<string[]>("open-files"),
    launchAction: () => call<R.LaunchAction | null>("app_launch_action"),
    onLaunchAction: on<R.LaunchAction>("launch-action"),
    openLogFolder: () => call<null>("log_open_folder"),
    openLicenses: () => call<null>("licenses_open"),
    thumbnail: (path: string, time: number, exact = false) => {
      thumbnailsSent++;
      return call<string>("thumbnail_at", { path, time, exact });
    },
  },
  record: {
    start: (title: string) => call<R.RecorderState>("record_start", { title }),
    stop: () => call<R.RecordingEntry | null>("record_stop"),
    status: () => call<R.RecorderState>("record_status"),
    list: () => call<R.RecordingEntry[]>("recordings_list"),
    remove: (path: string) => call<null>("recording_delete", { path }),
    openFolder: () => call<null>("recordings_open_folder"),
    reveal: (path: string) => call<null>("reveal_in_explorer", { path }),
    onState: on<R.RecorderState>("record-state"),
  },
  shot: {
    save: (title: string, time: number) => call<string>("screenshot_save", { title, time }),
    copy: (path: string) => call<null>("screenshot_copy", { path }),
  },
  clip: {
    export: (path: string, start: number, end: number, mode: R.ClipMode) =>
      call<R.ClipResult>("clip_export", { path, start, end, mode }),
    onProgress: on<R.ClipProgress>("clip-progress"),
  },
  ytdlp: {
    status: () => call<R.YtdlpStatus>("ytdlp_status"),
    ensure: () => call<R.YtdlpStatus>("ytdlp_ensure"),
    onProgress: on<R.YtdlpProgress>("ytdlp-progress"),
  },
  update: {
    check: () => call<R.UpdateInfo>("update_check"),
    download: () => call<unknown>("update_download"),
    install: () => call<unknown>("update_install"),
    onProgress: on<R.UpdateProgress>("update-progress"),
  },
  subs: {
    probe: (media: string) => call<R.SubProbe>("subsearch_probe", { media }),
    search: (media: string, query: string, langs: string[]) =>
      call<R.SubResult[]>("subsearch_search", { media, query, langs }),
    download: (media: string, result: R.SubResult) =>
      call<R.SubDownload>("subsearch_download", { media, result }),
  },
  ai: {
    status: () => call<R.TranscribeStatus>("transcribe_status"),
    start: (path: string, lang: string, translate: boolean, model: "base" | "small") =>
      call<number>("transcribe_start", { path, lang, translate, model }),
    cancel: (jobId: number) => call<null>("transcribe_cancel", { jobId }),
    onProgress: on<R.TranscribeProgress>("transcribe-progress"),
  },
};

export type EngineArg = string | number | boolean;

function engineText(arg: EngineArg): string {
  return String(arg);
}

export const EngineApi = {
  command: (...args: EngineArg[]) => call<null>("mpv_command", { args: args.map(engineText) }),
  commandAsync: (...args: EngineArg[]) =>
    call<number>("mpv_command_async", { args: args.map(engineText) }),
  set: (name: string, value: EngineArg) => call<null>("mpv_set", { name, value }),
  get: <T = unknown>(name: string) => call<T>("mpv_get", { name }),
  observe: (names: string[]) => call<null>("mpv_observe", { names }),
  status: () => call<unknown>("mpv_status"),
  onEvent: on<R.MpvEvent>("mpv-event"),
};

// The shell's own granted operations (window, dialogs, opener, application).
export interface ShellOps {
  window: Record<string, (args?: Args) => Promise<unknown>>;
  dialog: Record<string, (args?: Args) => Promise<unknown>>;
  opener: Record<string, (args?: Args) => Promise<unknown>>;
  app: Record<string, (args?: Args) => Promise<unknown>>;
}

export function shellOp<T = unknown>(group: keyof ShellOps, name: string, args: Args = {}): Promise<T> {
  const ops = bridge() as unknown as Partial<ShellOps> | undefined;
  const fn = ops?.[group]?.[name];
  if (!fn) return Promise.reject(new Error(`${group}.${name} is not available`));
  try {
    return fn(args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}
