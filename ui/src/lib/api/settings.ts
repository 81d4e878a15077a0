// The settings record the backend keeps, every key always present. A test compares the keys,
// defaults, choices and ranges here with the backend's own (tests/facts/settings.test.ts).

// The texts each choice setting allows.
export const SETTING_CHOICES = {
  startMode: ["ask", "home", "player", "music", "tv", "radio"],
  language: ["auto", "ko", "en", "ja", "zh"],
  theme: ["midnight", "graphite", "ocean", "latte", "mist", "plum", "sage", "system"],
  keymap: ["quen", "potplayer"],
  hwdec: ["auto", "off"],
  wheel: ["volume", "seek"],
  subDict: ["off", "naver", "daum", "google"],
  liveClick: ["preview", "full"],
} as const;

// The ranges the backend holds these numbers to, where the page holds them too.
export const SETTING_RANGES = {
  volume: { min: 0, max: 150 },
  subBorder: { min: 0, max: 8 },
  subPos: { min: 50, max: 100 },
  // each band's gain, in dB
  eq: { min: -12, max: 12 },
} as const;

type Choice<K extends keyof typeof SETTING_CHOICES> = (typeof SETTING_CHOICES)[K][number];
export type StartMode = Choice<"startMode">;
export type LanguageSetting = Choice<"language">;
export type ThemeSetting = Choice<"theme">;

// The stored name of the default subtitle font: a Windows family that stands for "the default";
// where it is not installed the backend answers fontconfig's Korean sans-serif in its place.
export const DEFAULT_SUB_FONT = "Malgun Gothic";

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
  keymap: Choice<"keymap">;
  resume: boolean;
  autoplayNext: boolean;
  autoplayDelay: number;
  rememberWindow: boolean;
  hwdec: Choice<"hwdec">;
  enhance: boolean;
  volume: number;
  normalizeVolume: boolean;
  keepPitch: boolean;
  audioDevice: string;
  eq: number[];
  eqEnabled: boolean;
  wheel: Choice<"wheel">;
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
  subDict: Choice<"subDict">;
  kboxApiKey: string;
  opensubtitlesApiKey: string;
  radioFavorites: string[];
  radioOrder: string[];
  stationHidden: string[];
  stationEdits: Record<string, StationEdit>;
  liveFavorites: string[];
  channelHidden: string[];
  channelEdits: Record<string, ChannelEdit>;
  liveClick: Choice<"liveClick">;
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
    subFont: DEFAULT_SUB_FONT,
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
