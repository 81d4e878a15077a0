// The command palette's rows: commands, screens, switches, stations, channels and recent files,
// and how a query groups them.
import type { HistoryEntry, LiveChannel, Station } from "../lib/api/types";
import type { Settings } from "../lib/api/settings";
import { stepText } from "../lib/app/seekSteps";
import { monogram, timeLeft } from "../lib/format";
import { stationSubtitle } from "../lib/hub/play.svelte";
import { t, textKey } from "../lib/i18n/i18n.svelte";
import { looksLikeAddress } from "../lib/player/address";
import type { Track } from "../lib/player/player.svelte";
import { displayName } from "../lib/paths";
import { fuzzyFilter, type Match } from "../lib/search/fuzzy";
import type { ViewId } from "../lib/stores/nav.svelte";

export type PaletteGroup = "play" | "command" | "setting" | "nav" | "radio" | "live" | "recent";
export type PaletteScope = "all" | "media";

export interface PaletteEntry {
  id: string;
  group: PaletteGroup;
  title: string;
  subtitle?: string;
  keywords: readonly string[];
  icon?: string;
  mono?: string;
  kbd?: string;
  state?: string;
  stateGood?: boolean;
  run: () => void;
}

export type ShownEntry = PaletteEntry & { match: Match };

export interface ShownGroup {
  group: PaletteGroup;
  label: string;
  items: ShownEntry[];
}

// What the rows are built from; the page's stores and actions, or a test's stand-ins.
export interface PaletteSource {
  player: {
    url: string | null;
    idle: boolean;
    paused: boolean;
    kind: string;
    hasVideo: boolean;
    subTracks: readonly Track[];
    sid: number | false;
  };
  playerOpen: boolean;
  settings: Settings;
  sleep: { active: boolean; label: string };
  stations: readonly Station[];
  channels: readonly LiveChannel[];
  history: readonly HistoryEntry[];
  act: PaletteActions;
}

export interface PaletteActions {
  playUrl(url: string): void;
  togglePause(): void;
  setSpeed(x: number): void;
  skip(delta: number): void;
  stop(): void;
  sleepToggle(minutes: number): void;
  setSub(id: number | false): void;
  screenshot(): void;
  showPlayer(): void;
  mini(): void;
  fullscreen(): void;
  openFile(): void;
  go(view: ViewId): void;
  flip(key: BooleanSetting, title: string): void;
  playStation(station: Station): void;
  playChannel(channel: LiveChannel): void;
  playHistory(entry: HistoryEntry): void;
}

export type BooleanSetting = "keepPitch" | "normalizeVolume" | "resume" | "autoSubtitles" | "autoplayNext";

export const GROUP_ORDER: readonly PaletteGroup[] = ["play", "command", "recent", "radio", "nav", "setting", "live"];
const GROUP_LABELS: Readonly<Record<PaletteGroup, string>> = {
  play: textKey("바로 재생"),
  command: textKey("명령"),
  recent: textKey("최근 파일"),
  radio: textKey("라디오"),
  nav: textKey("화면 이동"),
  setting: textKey("설정"),
  live: textKey("라이브 TV"),
};
const LIMITS: Readonly<Record<PaletteGroup, readonly [number, number]>> = {
  play: [1, 1],
  command: [5, 6],
  setting: [0, 4],
  nav: [0, 4],
  radio: [3, 5],
  live: [0, 5],
  recent: [4, 5],
};
const MEDIA_GROUPS: ReadonlySet<PaletteGroup> = new Set(["play", "radio", "live", "recent"]);

const SCREENS: ReadonlyArray<{ id: string; title: string; keywords: string[]; icon: string; view: ViewId }> = [
  { id: "nav-settings", title: textKey("설정 열기"), keywords: ["settings", "환경설정", "옵션"], icon: "settings", view: "settings" },
  { id: "nav-home", title: textKey("홈으로"), keywords: ["home"], icon: "home", view: "home" },
  { id: "nav-videos", title: textKey("영상"), keywords: ["video", "폴더"], icon: "film", view: "videos" },
  { id: "nav-music", title: textKey("음악"), keywords: ["music", "노래", "앨범", "아티스트", "mp3"], icon: "music", view: "music" },
  { id: "nav-radio", title: textKey("라디오"), keywords: ["radio"], icon: "radio", view: "radio" },
  { id: "nav-podcast", title: textKey("팟캐스트"), keywords: ["podcast"], icon: "mic", view: "podcast" },
  { id: "nav-live", title: textKey("라이브 TV"), keywords: ["live", "tv", "방송", "채널"], icon: "tv", view: "live" },
];

const SWITCHES: ReadonlyArray<{ id: string; title: string; key: BooleanSetting; keywords: string[] }> = [
  { id: "set-pitch", title: textKey("빨리 감을 때 목소리 높이 유지"), key: "keepPitch", keywords: ["속도", "피치", "pitch"] },
  { id: "set-norm", title: textKey("소리 크기 고르게"), key: "normalizeVolume", keywords: ["음량", "볼륨", "normalize"] },
  { id: "set-resume", title: textKey("보던 곳부터 이어보기"), key: "resume", keywords: ["resume", "이어"] },
  { id: "set-subs", title: textKey("자막 자동으로 찾기"), key: "autoSubtitles", keywords: ["자막", "subtitle"] },
  { id: "set-next", title: textKey("다음 파일 자동 재생"), key: "autoplayNext", keywords: ["연속", "playlist"] },
];

const SPEEDS: ReadonlyArray<{ id: string; title: string; x: number; keywords: string[]; icon?: string; kbd?: string }> = [
  { id: "speed-15", title: textKey("속도 1.5배로 바꾸기"), x: 1.5, keywords: ["speed", "배속", "빠르게"], icon: "speed", kbd: "]" },
  { id: "speed-125", title: textKey("속도 1.25배로 바꾸기"), x: 1.25, keywords: ["speed", "배속"] },
  { id: "speed-2", title: textKey("속도 2배로 바꾸기"), x: 2, keywords: ["speed", "배속"] },
  { id: "speed-1", title: textKey("속도 원래대로 (1.0배)"), x: 1, keywords: ["speed", "배속", "보통"], kbd: "Backspace" },
];

const SLEEP_MINUTES = 30;
const HISTORY_ROWS = 40;
const STATION_MONO = 5;
const CHANNEL_MONO = 4;

function playerCommands(s: PaletteSource): PaletteEntry[] {
  const { player: p, act } = s;
  const rows: PaletteEntry[] = [
    {
      id: "pause", group: "command", title: p.paused ? t("재생") : t("일시정지"),
      keywords: ["play", "pause", "멈춤", "재생"], icon: p.paused ? "play" : "pause", kbd: "Space",
      run: () => act.togglePause(),
    },
    ...SPEEDS.map((r): PaletteEntry => ({
      id: r.id, group: "command", title: t(r.title), keywords: r.keywords, icon: r.icon ?? "speed", kbd: r.kbd,
      run: () => act.setSpeed(r.x),
    })),
  ];
  const step = s.settings.seekStep;
  rows.push(
    {
      id: "back-10", group: "command", title: t("{step} 뒤로", { step: stepText(step) }),
      keywords: ["rewind", "되감기"], icon: "back-10", kbd: "←", run: () => act.skip(-step),
    },
    {
      id: "fwd-10", group: "command", title: t("{step} 앞으로", { step: stepText(step) }),
      keywords: ["forward", "빨리 감기"], icon: "fwd-10", kbd: "→", run: () => act.skip(step),
    },
    { id: "stop", group: "command", title: t("재생 멈추기"), keywords: ["stop", "정지"], icon: "close", run: () => act.stop() },
    {
      id: "sleep-30", group: "command",
      title: s.sleep.active ? t("취침 타이머 끄기") : t("30분 뒤 재생 끄기"),
      keywords: ["취침", "타이머", "sleep"], icon: "moon",
      state: s.sleep.active ? t("{time} 남음", { time: s.sleep.label }) : undefined,
      run: () => act.sleepToggle(SLEEP_MINUTES),
    },
  );
  rows.push(...subtitleCommands(s));
  if (p.hasVideo || p.kind === "video") {
    rows.push({
      id: "shot", group: "command", title: t("스크린샷 찍기"), keywords: ["screenshot", "캡처", "화면 저장"],
      icon: "camera", run: () => act.screenshot(),
    });
    if (!s.playerOpen)
      rows.push({
        id: "to-player", group: "command", title: t("플레이어 화면으로"), keywords: ["video", "영상"], icon: "expand",
        run: () => act.showPlayer(),
      });
  }
  rows.push({ id: "mini", group: "command", title: t("미니 플레이어"), keywords: ["mini", "작게", "pip"], icon: "mini", run: () => act.mini() });
  return rows;
}

function subtitleCommands(s: PaletteSource): PaletteEntry[] {
  const tracks = s.player.subTracks;
  const first = tracks[0];
  if (!first) return [];
  const keywords = ["subtitle", "자막"];
  const off = s.player.sid === false;
  const rows: PaletteEntry[] = [
    off
      ? { id: "sub-on", group: "command", title: t("자막 켜기"), keywords, icon: "subtitle", run: () => s.act.setSub(first.id) }
      : { id: "sub-off", group: "command", title: t("자막 끄기"), keywords, icon: "subtitle", run: () => s.act.setSub(false) },
  ];
  if (tracks.length > 1) {
    const at = tracks.findIndex((track) => track.id === s.player.sid);
    const next = tracks[(at + 1) % tracks.length] ?? first;
    rows.push({
      id: "sub-next", group: "command", title: t("다음 자막으로 바꾸기"), subtitle: next.title || next.lang || undefined,
      keywords, icon: "subtitle", run: () => s.act.setSub(next.id),
    });
  }
  return rows;
}

function recentSubtitle(entry: HistoryEntry): string {
  const source = entry.source?.trim() ?? "";
  if (entry.duration > 0) return timeLeft(entry.duration - entry.position) || source;
  return source || displayName(entry.url);
}

const recentIcon = (kind: string) => (kind === "video" ? "film" : kind === "podcast" ? "mic" : "music");

export function buildEntries(query: string, s: PaletteSource): PaletteEntry[] {
  const rows: PaletteEntry[] = [];
  const { act } = s;
  const address = query.trim();
  if (looksLikeAddress(address))
    rows.push({
      id: "play-url", group: "play", title: t("이 주소 바로 재생"), subtitle: address, keywords: [address],
      icon: "play", kbd: "Enter", run: () => act.playUrl(address),
    });
  if (s.player.url !== null && !s.player.idle) rows.push(...playerCommands(s));
  rows.push(
    { id: "full", group: "command", title: t("전체 화면"), keywords: ["fullscreen", "크게"], icon: "expand", kbd: "F", run: () => act.fullscreen() },
    { id: "open", group: "command", title: t("파일 열기"), keywords: ["open", "file", "불러오기"], icon: "folder", kbd: "Ctrl O", run: () => act.openFile() },
  );
  for (const screen of SCREENS)
    rows.push({ id: screen.id, group: "nav", title: t(screen.title), keywords: screen.keywords, icon: screen.icon, run: () => act.go(screen.view) });
  for (const sw of SWITCHES) {
    const on = s.settings[sw.key] === true;
    const title = t(sw.title);
    rows.push({
      id: sw.id, group: "setting", title, keywords: sw.keywords, icon: "settings",
      state: on ? t("켜짐") : t("꺼짐"), stateGood: on, run: () => act.flip(sw.key, title),
    });
  }
  for (const station of s.stations) {
    const sub = stationSubtitle(station);
    rows.push({
      id: `st-${station.id}`, group: "radio", title: station.name,
      subtitle: [t("라디오"), sub].filter((part) => part !== "").join(" · "),
      keywords: [station.genre, station.frequency].filter((k) => k && k.trim() !== ""),
      mono: monogram(station.name).slice(0, STATION_MONO), run: () => act.playStation(station),
    });
  }
  for (const channel of s.channels)
    rows.push({
      id: `ch-${channel.id}`, group: "live", title: channel.name,
      subtitle: t("라이브 TV · {n}번", { n: channel.number }),
      keywords: [String(channel.number), channel.category].filter((k) => k !== ""),
      mono: monogram(channel.name).slice(0, CHANNEL_MONO), run: () => act.playChannel(channel),
    });
  for (const entry of s.history.slice(0, HISTORY_ROWS)) {
    if (entry.kind === "radio" || entry.kind === "live") continue;
    rows.push({
      id: `h-${entry.id}`, group: "recent", title: entry.title, subtitle: recentSubtitle(entry) || undefined,
      keywords: [displayName(entry.url)], icon: recentIcon(entry.kind), run: () => act.playHistory(entry),
    });
  }
  return rows;
}

export function groupEntries(rows: readonly PaletteEntry[], query: string, scope: PaletteScope): ShownGroup[] {
  const media = scope === "media";
  const candidates = media ? rows.filter((row) => MEDIA_GROUPS.has(row.group)) : rows;
  const blank = query.trim() === "";
  const groups = new Map<PaletteGroup, ShownEntry[]>();
  for (const row of fuzzyFilter(candidates, query)) {
    const limit = (LIMITS[row.group][blank ? 0 : 1] ?? 0) * (media ? 2 : 1);
    let items = groups.get(row.group);
    if (!items) groups.set(row.group, (items = []));
    if (items.length < limit) items.push(row);
  }
  const shown = [...groups].filter(([, items]) => items.length > 0);
  const order = (g: PaletteGroup) => GROUP_ORDER.indexOf(g);
  shown.sort(([a, ai], [b, bi]) => {
    if (blank) return order(a) - order(b);
    if (a === "play" || b === "play") return a === "play" ? -1 : 1;
    const diff = (bi[0]?.match.score ?? 0) - (ai[0]?.match.score ?? 0);
    return diff !== 0 ? diff : order(a) - order(b);
  });
  return shown.map(([group, items]) => ({ group, label: t(GROUP_LABELS[group]), items }));
}
