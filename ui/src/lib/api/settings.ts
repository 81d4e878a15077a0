// The settings record the backend keeps: 45 keys, every one always present.

export type StartMode = "ask" | "home" | "player" | "music" | "tv" | "radio";
export type LanguageSetting = "auto" | "ko" | "en" | "ja" | "zh";
export type ThemeSetting =
  | "midnight"
  | "graphite"
  | "ocean"
  | "latte"
  | "mist"
  | "plum"
  | "sage"
  | "system";

export interface StationEdit {
  name?: string;
  genre?: string;
}

export interface ChannelEdit {
  name?: string;
  number?: number;
}

export interface Settings {
  startMode: StartMode;
  language: LanguageSetting;
  theme: ThemeSetting;
  keymap: "quen" | "potplayer";
  resume: boolean;
  autoplayNext: boolean;
  autoplayDelay: number;
  rememberWindow: boolean;
  hwdec: "auto" | "off";
  enhance: boolean;
  volume: number;
  normalizeVolume: boolean;
  keepPitch: boolean;
  audioDevice: string;
  eq: number[];
  eqEnabled: boolean;
  wheel: "volume" | "seek";
  seekStep: number;
  seekStepShort: number;
  seekStepLong: number;
  wheelStep: number;
  autoSubtitles: boolean;
  subtitleScale: number;
  subFont: string;
  subColor: string;
  subBorder: number;
  subBox: boolean;
  subBold: boolean;
  subPos: number;
  subAssOverride: boolean;
  subDict: "off" | "naver" | "daum" | "google";
  kboxApiKey: string;
  opensubtitlesApiKey: string;
  radioFavorites: string[];
  radioOrder: string[];
  stationHidden: string[];
  stationEdits: Record<string, StationEdit>;
  liveFavorites: string[];
  channelHidden: string[];
  channelEdits: Record<string, ChannelEdit>;
  liveClick: "preview" | "full";
  liveClickHintSeen: boolean;
  podcastOrder: string[];
  folders: string[];
  musicFolders: string[];
}

export type SettingsPatch = Partial<Settings>;

export function defaultSettings(): Settings {
  return {
    startMode: "ask",
    language: "auto",
    theme: "midnight",
    keymap: "quen",
    resume: true,
    autoplayNext: true,
    autoplayDelay: 5,
    rememberWindow: true,
    hwdec: "auto",
    enhance: false,
    volume: 100,
    normalizeVolume: true,
    keepPitch: true,
    audioDevice: "auto",
    eq: Array.from({ length: 10 }, () => 0),
    eqEnabled: false,
    wheel: "volume",
    seekStep: 10,
    seekStepShort: 1,
    seekStepLong: 60,
    wheelStep: 5,
    autoSubtitles: true,
    subtitleScale: 1,
    subFont: "Malgun Gothic",
    subColor: "#FFFFFF",
    subBorder: 3,
    subBox: false,
    subBold: true,
    subPos: 100,
    subAssOverride: false,
    subDict: "off",
    kboxApiKey: "",
    opensubtitlesApiKey: "",
    radioFavorites: [],
    radioOrder: [],
    stationHidden: [],
    stationEdits: {},
    liveFavorites: [],
    channelHidden: [],
    channelEdits: {},
    liveClick: "preview",
    liveClickHintSeen: false,
    podcastOrder: [],
    folders: [],
    musicFolders: [],
  };
}
