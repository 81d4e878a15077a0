// The player's own right-click menu, built from the player's state each time it is drawn.
import { BackendApi, inShell, shellOp } from "../lib/api/backend";
import { channelKeys } from "../lib/app/keys";
import { keyLabelFor, type KeyAction, type KeyActionType } from "../lib/app/keymap";
import { currentTiers, SEEK_STEP_CHOICES, stepText } from "../lib/app/seekSteps";
import { clockTime } from "../lib/format";
import { hub } from "../lib/hub/hub.svelte";
import { play } from "../lib/hub/play.svelte";
import { t } from "../lib/i18n/i18n.svelte";
import { INFO_MS, playerActions as a, playerUi as ui } from "../lib/player/actions.svelte";
import { aiSubs } from "../lib/player/aiSubs.svelte";
import { bookmarks, seriesSkip } from "../lib/player/marks.svelte";
import { delayText, speedText } from "../lib/player/numbers";
import { player as p } from "../lib/player/player.svelte";
import { sleepPresets, sleepTimer } from "../lib/player/sleep.svelte";
import { subSearch } from "../lib/player/subSearch.svelte";
import { subCodepage } from "../lib/player/subtitles.svelte";
import { copyCurrentSubtitle, copyText } from "../lib/player/subtitleCopy";
import { trackLabel } from "../lib/player/labels";
import { ASPECTS, videoAdjust } from "../lib/player/videoAdjust.svelte";
import { windowModes } from "../lib/player/windowState.svelte";
import { fileUrlToPath, isLocalAddress } from "../lib/paths";
import type { MenuEntry, MenuItem } from "../lib/services/contextMenu.svelte";
import { dialogs } from "../lib/services/dialogs.svelte";
import { osd } from "../lib/services/osd.svelte";
import { nav } from "../lib/stores/nav.svelte";
import { settings } from "../lib/stores/settings.svelte";
import { quit, START_MODES, switchStartScreen } from "../shell/frame";

const say = (text: string) => osd.show("info", text, INFO_MS);
const RECENT_ROWS = 12;
const BOOKMARK_ROWS = 20;
const SLEEP_MATCH_MS = 60_000;
const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2, 3];
const FPS_PAIRS: ReadonlyArray<readonly [number, number]> = [
  [23.976, 25], [25, 23.976], [24, 25], [25, 24], [23.976, 24], [24, 23.976], [29.97, 25], [25, 29.97],
];
const KIND_HINTS: Readonly<Record<string, string>> = { video: "영상", audio: "음악", radio: "라디오", live: "TV", podcast: "팟캐스트" };
const SCREEN_LIMIT = { width: 1920, height: 1080 };
const FPS_RANGE = [1, 240] as const;

function hint<T extends KeyActionType>(type: T, filter?: (action: Extract<KeyAction, { type: T }>) => boolean): string {
  return keyLabelFor(type, settings.value.keymap, filter, currentTiers());
}

interface State {
  media: boolean;
  live: boolean;
  channel: boolean;
  station: boolean;
  seekable: boolean;
  local: boolean;
  video: boolean;
  subsOff: boolean;
  mini: boolean;
}

function state(): State {
  const media = p.url !== null;
  return {
    media,
    live: p.isLive,
    channel: p.kind === "live",
    station: p.kind === "live" || p.kind === "radio",
    seekable: media && !p.idle && p.seekable && !p.isLive && p.duration > 0,
    local: media && isLocalAddress(p.url),
    video: p.hasVideo,
    subsOff: p.sid === false,
    mini: nav.mini,
  };
}

const row = (label: string, run?: () => unknown, extra: Partial<MenuItem> = {}): MenuItem => ({
  label,
  run: run ? () => void run() : undefined,
  ...extra,
});

function openMenu(s: State): MenuItem {
  const children: MenuEntry[] = [
    row(t("파일 열기…"), () => a.openFileDialog(), { hint: hint("openFile") }),
    row(t("폴더 열기…"), () => a.openFolderDialog(), { hint: hint("openFolder") }),
    row(t("주소 열기…"), () => a.openUrlDialog(), { hint: hint("openUrl") }),
  ];
  if (s.media && !s.station) children.push("sep", row(t("자막 파일 열기…"), () => a.loadSubtitleFile()));
  return { label: t("열기"), children };
}

function recentMenu(): MenuItem {
  const list = hub.history.data.slice(0, RECENT_ROWS);
  return {
    label: t("최근 재생"),
    disabled: list.length === 0,
    children: list.map((entry) =>
      row(entry.title || entry.url, () => play.playHistory(entry), {
        hint: KIND_HINTS[entry.kind] ? t(KIND_HINTS[entry.kind] as string) : undefined,
        checked: entry.url === p.url,
      }),
    ),
  };
}

function prefsMenu(): MenuItem {
  const start = settings.value.startMode === "ask" ? "home" : settings.value.startMode;
  const seek = settings.value.wheel === "seek";
  return {
    label: t("환경"),
    children: [
      ...START_MODES.map(({ mode, label }) =>
        row(t("시작 화면 · {screen}", { screen: t(label) }), () => switchStartScreen(mode), { radio: true, checked: start === mode }),
      ),
      "sep",
      row(t("파일 연결 (기본 플레이어로)…"), () => play.setupFileAssociation()),
      row(t("마우스 휠 · 음량"), () => settings.update({ wheel: "volume" }), { radio: true, checked: !seek }),
      row(t("마우스 휠 · 앞뒤 이동"), () => settings.update({ wheel: "seek" }), { radio: true, checked: seek }),
      "sep",
      row(t("설정…"), () => openSettings()),
    ],
  };
}

function openSettings(category: string | null = null): void {
  if (nav.playerOpen && !nav.playerOnly) nav.closePlayer();
  nav.settingsCat = category;
  nav.go("settings");
}

function tail(): MenuEntry[] {
  return [
    "sep",
    nav.playerOnly ? row(t("홈 화면으로"), () => nav.go("home")) : row(t("플레이어 닫기"), () => nav.closePlayer()),
    row(t("끝내기"), () => exit(), { hint: "Alt+F4" }),
  ];
}

async function exit(): Promise<void> {
  p.saveProgress(true);
  await quit();
}

function stepStation(step: 1 | -1): Promise<void> {
  return p.kind === "live" ? channelKeys.step(step) : play.stepStation(step);
}

function playbackMenu(s: State): MenuItem {
  const children: MenuEntry[] = [row(t("처음부터 다시"), () => a.seekTo(0), { disabled: !s.seekable })];
  if (!s.station)
    children.push(
      row(t("이전 파일"), () => a.prevFile(), { hint: hint("prevFile"), disabled: !s.local }),
      row(t("다음 파일"), () => a.nextFile(), { hint: hint("nextFile"), disabled: !s.local }),
    );
  else
    children.push(
      row(s.channel ? t("이전 채널") : t("이전 방송"), () => stepStation(-1), { hint: hint("prevFile") }),
      row(s.channel ? t("다음 채널") : t("다음 방송"), () => stepStation(1), { hint: hint("nextFile") }),
    );
  const canFrame = p.paused && s.video && !s.live;
  children.push(
    "sep",
    row(t("앞 프레임"), () => a.frameStep(true), { hint: hint("frameStep", (x) => x.back), disabled: !canFrame }),
    row(t("다음 프레임"), () => a.frameStep(false), { hint: hint("frameStep", (x) => !x.back), disabled: !canFrame }),
    "sep",
    row(t("다음 파일 자동 재생"), () => settings.update({ autoplayNext: !settings.value.autoplayNext }), {
      checked: settings.value.autoplayNext,
    }),
    row(t("한 파일 반복"), () => a.toggleLoop(), { checked: p.loopFile, disabled: s.live }),
    "sep",
    ...sleepPresets.map((m) =>
      row(t("{m}분 뒤 멈추기", { m }), () => sleepTimer.start(m), {
        radio: true,
        checked: sleepTimer.active && Math.abs(sleepTimer.endsAt - (Date.now() + m * 60_000)) <= SLEEP_MATCH_MS,
      }),
    ),
    row(t("직접 입력…"), () => sleepTimer.askCustom()),
  );
  if (sleepTimer.active) children.push(row(t("취침 예약 끄기 ({left} 남음)", { left: sleepTimer.label }), () => sleepTimer.cancel()));
  return { label: t("재생 설정"), children };
}

function speedMenu(s: State): MenuItem {
  return {
    label: t("재생 속도"),
    hint: speedText(p.speed),
    disabled: s.live,
    children: [
      ...SPEEDS.map((x) =>
        row(x === 1 ? t("1× 보통") : `${x}×`, () => a.setSpeed(x), { radio: true, checked: Math.abs(p.speed - x) < 0.001 }),
      ),
      "sep",
      row(t("조금 느리게"), () => a.speedBy(-0.1), { hint: hint("speedBy", (x) => x.delta < 0 && x.delta > -0.2) }),
      row(t("조금 빠르게"), () => a.speedBy(0.1), { hint: hint("speedBy", (x) => x.delta > 0 && x.delta < 0.2) }),
      row(t("빨라도 목소리 높이 유지"), () => a.setKeepPitch(!settings.value.keepPitch), { checked: settings.value.keepPitch }),
    ],
  };
}

// The step choices sit in place inside the seek submenu (the menu opens one level of submenus).
function stepChoices(): MenuEntry[] {
  const step = settings.value.seekStep;
  const rows: MenuEntry[] = SEEK_STEP_CHOICES.map((c) =>
    row(`← → ${stepText(c)}`, () => setSeekStep(c), { radio: true, checked: step === c }),
  );
  if (!(SEEK_STEP_CHOICES as readonly number[]).includes(step))
    rows.push({ label: t("← → {step} (직접 정한 값)", { step: stepText(step) }), radio: true, checked: true });
  rows.push(row(t("직접 정하기 · Shift/Ctrl/휠…"), () => customStep(), { disabled: nav.mini }));
  return rows;
}

function setSeekStep(step: number): void {
  void settings.update({ seekStep: step });
  say(t("← → {step}씩 움직여요", { step: stepText(step) }));
}

async function customStep(): Promise<void> {
  if (windowModes.fullscreen) await windowModes.setFullscreen(false);
  openSettings("playback");
}

function seekMenu(s: State): MenuItem {
  const tiers = currentTiers();
  const skip = (delta: number) => row(
    t(delta < 0 ? "{step} 뒤로" : "{step} 앞으로", { step: stepText(Math.abs(delta)) }),
    () => a.skip(delta),
    { hint: hint("skip", (x) => x.delta === delta) },
  );
  const { abLoopA: A, abLoopB: B } = p;
  const chapters = p.chapters.length > 0;
  return {
    label: t("이동 · 반복"),
    disabled: !s.seekable,
    children: [
      row(t("시간으로 이동…"), () => a.openGoto(), { hint: hint("gotoTime") }),
      skip(-tiers.normal),
      skip(tiers.normal),
      skip(-tiers.long),
      skip(tiers.long),
      { label: t("건너뛰기 간격 · {step}", { step: stepText(settings.value.seekStep) }), disabled: true },
      ...stepChoices(),
      "sep",
      row(t("이전 챕터"), () => a.chapter(-1), { hint: hint("chapter", (x) => x.delta < 0), disabled: !chapters }),
      row(t("다음 챕터"), () => a.chapter(1), { hint: hint("chapter", (x) => x.delta > 0), disabled: !chapters }),
      "sep",
      row(A === null ? t("구간 반복 시작 (A)") : B === null ? t("구간 반복 끝 (B)") : t("구간 반복 해제"), () => a.cycleAbLoop(), {
        checked: B !== null,
      }),
      row(t("남은 시간으로 표시"), () => (ui.showRemaining = !ui.showRemaining), { checked: ui.showRemaining }),
    ],
  };
}

function bookmarkMenu(s: State): MenuItem {
  const list = bookmarks.list;
  const children: MenuEntry[] = [
    row(t("지금 장면에 책갈피"), () => bookmarks.add(), { hint: hint("bookmarkAdd") }),
    row(t("책갈피 목록…"), () => a.toggleBookmarks(), { hint: hint("bookmarks"), disabled: s.mini }),
  ];
  if (list.length > 0)
    children.push(
      "sep",
      ...list.slice(0, BOOKMARK_ROWS).map((b, i) =>
        row(bookmarks.label(b, i), () => bookmarks.jump(b), { hint: clockTime(b.time, p.duration >= 3600) }),
      ),
    );
  return {
    label: t("책갈피"),
    hint: list.length > 0 ? String(list.length) : undefined,
    disabled: !bookmarks.available,
    children,
  };
}

function skipMenu(): MenuItem {
  const prefs = seriesSkip.prefs;
  const time = (v: number | null | undefined) => (typeof v === "number" ? clockTime(v) : undefined);
  return {
    label: t("오프닝 · 엔딩 건너뛰기"),
    hint: prefs ? (prefs.auto ? t("자동") : t("단추")) : undefined,
    children: [
      row(t("오프닝 시작을 지금으로"), () => seriesSkip.mark("introStart"), { hint: time(prefs?.introStart) }),
      row(t("오프닝 끝을 지금으로"), () => seriesSkip.mark("introEnd"), { hint: time(prefs?.introEnd) }),
      row(t("엔딩 시작을 지금으로"), () => seriesSkip.mark("outroStart"), {
        hint: typeof prefs?.outroLen === "number" ? t("끝나기 {time} 전", { time: clockTime(prefs.outroLen) }) : undefined,
        disabled: !(p.duration > 0),
      }),
      "sep",
      row(t("묻지 않고 자동으로 건너뛰기"), () => seriesSkip.setAuto(!prefs?.auto), { checked: prefs?.auto === true, disabled: !prefs }),
      row(t("이 폴더 설정 지우기"), () => seriesSkip.clear(), { disabled: !prefs }),
    ],
  };
}

function openSubsPanel(tab: "sub" | "audio" | "lines"): void {
  ui.subsTab = tab;
  if (ui.panel !== "subs") ui.togglePanel("subs");
}

function delayRows(s: State): MenuEntry[] {
  return [
    row(t("자막 0.1초 빠르게"), () => a.subDelayBy(-0.1), { hint: hint("subDelayBy", (x) => x.delta === -0.1), disabled: s.subsOff }),
    row(t("자막 0.1초 늦게"), () => a.subDelayBy(0.1), { hint: hint("subDelayBy", (x) => x.delta === 0.1), disabled: s.subsOff }),
  ];
}

function syncMenu(s: State): MenuItem {
  const parts = [
    p.subDelay !== 0 ? t("자막 {delay}", { delay: delayText(p.subDelay) }) : "",
    p.audioDelay !== 0 ? t("소리 {delay}", { delay: delayText(p.audioDelay) }) : "",
  ].filter(Boolean);
  return {
    label: t("싱크 맞추기"),
    hint: parts.join(" · ") || undefined,
    children: [
      row(t("다음 대사를 지금 나오게"), () => a.subStep(1), { disabled: s.subsOff }),
      row(t("지난 대사를 지금 나오게"), () => a.subStep(-1), { disabled: s.subsOff }),
      row(t("대사 목록에서 맞추기…"), () => openSubsPanel("lines"), { disabled: s.subsOff || s.mini }),
      "sep",
      ...delayRows(s),
      row(t("자막 0.5초 빠르게"), () => a.subDelayBy(-0.5), { disabled: s.subsOff }),
      row(t("자막 0.5초 늦게"), () => a.subDelayBy(0.5), { disabled: s.subsOff }),
      "sep",
      row(t("소리 0.1초 빠르게"), () => a.audioDelayBy(-0.1)),
      row(t("소리 0.1초 늦게"), () => a.audioDelayBy(0.1)),
      "sep",
      row(t("싱크 모두 원래대로"), () => a.resetSync(), { disabled: p.subDelay === 0 && p.audioDelay === 0 }),
      row(t("싱크 자세히…"), () => openSubsPanel("sub")),
    ],
  };
}

const fpsLabel = (a: number, b: number) => `${a} → ${b} fps`;

const readFps = (text: string): number | null => {
  const n = Number(text.trim().replace(",", "."));
  return text.trim() !== "" && Number.isFinite(n) && n >= FPS_RANGE[0] && n <= FPS_RANGE[1] ? n : null;
};

async function askFps(): Promise<void> {
  const video = p.fps > 1 ? String(Math.round(p.fps * 1000) / 1000) : "23.976";
  const answer = await dialogs.ask({
    title: t("프레임 속도 바꾸기 (FPS)"),
    message: t("자막을 만든 영상의 FPS와 지금 영상의 FPS를 넣으세요"),
    fields: [
      { label: t("자막 FPS"), value: "25", numeric: true, suffix: "fps" },
      { label: t("영상 FPS"), value: video, numeric: true, suffix: "fps" },
    ],
    ok: t("적용"),
    validate: (values) =>
      values.every((v) => readFps(v) !== null) ? null : t("1부터 240 사이의 숫자를 넣어 주세요 (예: 23.976)"),
  });
  if (!answer) return;
  const sub = readFps(answer[0] ?? "");
  const vid = readFps(answer[1] ?? "");
  if (sub === null || vid === null) return;
  a.setSubSpeed(sub / vid, fpsLabel(sub, vid));
}

function fpsMenu(): MenuItem {
  const factor = p.subSpeed;
  return {
    label: t("프레임 속도 바꾸기 (FPS)"),
    hint: Math.abs(factor - 1) > 1e-9 ? `×${factor.toFixed(4)}` : undefined,
    children: [
      ...FPS_PAIRS.map(([x, y]) =>
        row(fpsLabel(x, y), () => a.setSubSpeed(x / y, fpsLabel(x, y)), { radio: true, checked: Math.abs(factor - x / y) < 0.00001 }),
      ),
      "sep",
      row(t("직접 입력…"), () => askFps()),
      row(t("원래 속도 (×1)"), () => a.setSubSpeed(1, "×1"), { radio: true, checked: Math.abs(factor - 1) < 0.00001 }),
    ],
  };
}

function subScale(delta: number): void {
  a.setSubScale(Math.round((p.subScale + delta) * 100) / 100);
  say(t("자막 크기 {p}%", { p: Math.round(p.subScale * 100) }));
}

function subPos(delta: number): void {
  const pos = Math.max(50, Math.min(100, settings.value.subPos + delta));
  void settings.update({ subPos: pos });
  say(pos >= 100 ? t("자막 위치 맨 아래") : t("자막 위치 {p}% 위로", { p: Math.round(((100 - pos) / 50) * 100) }));
}

function subtitleMenu(s: State): MenuItem {
  const tracks = p.subTracks;
  const children: MenuEntry[] = [
    ...tracks.map((tr) => row(trackLabel(tr), () => p.setSub(tr.id), { radio: true, checked: p.sid === tr.id })),
    row(t("자막 끄기"), () => p.setSub(false), { radio: true, checked: s.subsOff, disabled: tracks.length === 0 }),
    row(t("두 언어 함께 보기"), () => a.toggleDualSubs(), { checked: p.secondarySid !== false, disabled: tracks.length < 2 }),
    "sep",
    row(t("이전 대사로"), () => subCodepage.seekLine(-1), { hint: hint("subLine", (x) => x.delta < 0), disabled: s.subsOff }),
    row(t("다음 대사로"), () => subCodepage.seekLine(1), { hint: hint("subLine", (x) => x.delta > 0), disabled: s.subsOff }),
    row(t("대사 목록…"), () => openSubsPanel("lines"), { hint: hint("subLines"), disabled: tracks.length === 0 || s.mini }),
    row(t("현재 자막 복사"), () => copyCurrentSubtitle(), { disabled: s.subsOff }),
    ...delayRows(s),
  ];
  if (p.subDelay !== 0) children.push(row(t("자막 싱크 원래대로"), () => p.setSubDelay(0)));
  children.push(
    "sep",
    row(t("자막 크게"), () => subScale(0.1)),
    row(t("자막 작게"), () => subScale(-0.1)),
    row(t("자막 위로"), () => subPos(-5)),
    row(t("자막 아래로"), () => subPos(5), { disabled: settings.value.subPos >= 100 }),
    "sep",
    row(t("자막 파일 열기…"), () => a.loadSubtitleFile()),
  );
  const url = p.url;
  if (!s.station && p.kind !== "audio" && url !== null)
    children.push(row(t("자막 찾기…"), () => {
      openSubsPanel("sub");
      // The panel unfolds one card at a time: an AI form left open would hide the search.
      aiSubs.open = false;
      void subSearch.show(url);
    }));
  if (s.local && !s.station)
    children.push(row(t("AI로 자막 만들기…"), () => {
      openSubsPanel("sub");
      subSearch.close();
      aiSubs.openForm();
    }));
  children.push(row(t("자막 모양·인코딩…"), () => openSubsPanel("sub"), { hint: hint("subsPanel") }));
  return { label: t("자막"), hint: p.subDelay !== 0 ? delayText(p.subDelay) : undefined, disabled: s.station && tracks.length === 0, children };
}

function audioMenu(): MenuItem {
  const tracks = p.audioTracks;
  const children: MenuEntry[] = [];
  if (tracks.length > 1)
    children.push(...tracks.map((tr) => row(trackLabel(tr), () => p.setAudio(tr.id), { radio: true, checked: p.aid === tr.id })), "sep");
  children.push(
    row(t("음량 크게"), () => a.volumeBy(5), { hint: hint("volumeBy", (x) => x.delta > 0) }),
    row(t("음량 작게"), () => a.volumeBy(-5), { hint: hint("volumeBy", (x) => x.delta < 0) }),
    row(t("음소거"), () => a.toggleMute(), { hint: hint("toggleMute"), checked: p.mute }),
    "sep",
    row(t("소리 크기 고르게"), () => a.setNormalizeVolume(!settings.value.normalizeVolume), { checked: settings.value.normalizeVolume }),
    row(t("이퀄라이저…"), () => ui.togglePanel("eq"), { checked: settings.value.eqEnabled }),
    "sep",
    row(t("소리 0.1초 빠르게"), () => a.audioDelayBy(-0.1)),
    row(t("소리 0.1초 늦게"), () => a.audioDelayBy(0.1)),
  );
  if (p.audioDelay !== 0) children.push(row(t("소리 싱크 원래대로"), () => p.setAudioDelay(0)));
  children.push(row(t("출력 장치·소리 설정…"), () => openSubsPanel("audio")));
  return { label: t("소리"), children };
}

function zoom(delta: number): void {
  const z = Math.max(50, Math.min(300, videoAdjust.v.zoom + delta));
  void videoAdjust.patch({ zoom: z });
  say(t("확대 {p}%", { p: z }));
}

function videoMenu(s: State): MenuItem {
  const v = videoAdjust.v;
  const children: MenuEntry[] = [
    ...ASPECTS.map((x, i) =>
      row(i === 0 ? t("비율 자동") : t(x.label), () => videoAdjust.patch({ aspect: x.id }), { radio: true, checked: v.aspect === x.id }),
    ),
    "sep",
    row(t("확대"), () => zoom(10)),
    row(t("축소"), () => zoom(-10)),
    row(t("90° 돌리기"), () => videoAdjust.patch({ rotate: (v.rotate + 90) % 360 })),
    row(t("좌우 뒤집기"), () => videoAdjust.patch({ flipH: !v.flipH }), { checked: v.flipH }),
    row(t("검은 띠 자동 자르기"), () => videoAdjust.autoCrop()),
    row(t("화면 조정…"), () => a.toggleVideoPanel(), { hint: hint("videoPanel") }),
  ];
  if (!videoAdjust.isDefault) children.push(row(t("화면 원래대로"), () => videoAdjust.load(null)));
  // No upscaler on this platform: the switch stays visible, kept as it was stored.
  children.push("sep", { label: t("화질 향상 (RTX/인텔)"), checked: settings.value.enhance, disabled: true });
  return { label: t("영상 화면"), disabled: !s.video, children };
}

// The window at a factor of the video's size, shrunk to fit the screen.
export function windowTarget(
  video: { width: number; height: number },
  factor: number,
  ratio: number,
  screen: { width: number; height: number },
): { width: number; height: number; shrink: number } {
  const tw = (video.width * factor) / ratio;
  const th = (video.height * factor) / ratio;
  const shrink = Math.min(1, (screen.width * 0.95) / tw, (screen.height * 0.95) / th);
  return { width: Math.round(tw * shrink), height: Math.round(th * shrink), shrink };
}

async function sizeWindow(factor: number): Promise<void> {
  if (!inShell) return;
  const vp = p.videoParams;
  const width = vp?.dw || vp?.w || 0;
  const height = vp?.dh || vp?.h || 0;
  if (!(width > 0 && height > 0)) return;
  if (windowModes.fullscreen) await windowModes.setFullscreen(false).catch(() => {});
  const screen = {
    width: window.screen?.availWidth || SCREEN_LIMIT.width,
    height: window.screen?.availHeight || SCREEN_LIMIT.height,
  };
  const target = windowTarget({ width, height }, factor, window.devicePixelRatio || 1, screen);
  const op = (name: string, args: Record<string, unknown> = {}) => shellOp("window", name, args).catch(() => null);
  if (windowModes.maximized) await op("unmaximize");
  const scale = Number(await op("scale_factor")) || 1;
  await op("set_size", {
    width: Math.round(Math.max(480, target.width) * scale),
    height: Math.round(Math.max(300, target.height) * scale),
  });
  await op("center");
  say(
    target.shrink < 1
      ? t("화면에 맞게 줄였어요 ({p}%)", { p: Math.round(factor * target.shrink * 100) })
      : t("창 크기 {p}%", { p: Math.round(factor * 100) }),
  );
}

function windowMenu(s: State): MenuItem {
  return {
    label: t("창"),
    children: [
      row(t("전체 화면"), () => a.toggleFullscreen(), { hint: hint("fullscreen"), checked: windowModes.fullscreen }),
      row(t("항상 위"), () => windowModes.toggleOnTop(), { checked: windowModes.onTop }),
      row(t("미니 플레이어"), () => windowModes.enterMini()),
      "sep",
      row(t("창 크기 · 원본 (100%)"), () => sizeWindow(1), { disabled: !s.video }),
      row(t("창 크기 · 절반 (50%)"), () => sizeWindow(0.5), { disabled: !s.video }),
      row(t("창 크기 · 두 배 (200%)"), () => sizeWindow(2), { disabled: !s.video }),
    ],
  };
}

function toolsMenu(s: State): MenuItem {
  const url = p.url ?? "";
  return {
    label: t("도구"),
    children: [
      row(t("재생 정보"), () => a.toggleStats(), { hint: hint("stats"), checked: ui.stats }),
      s.local
        ? row(t("파일 경로 복사"), () => copyText(url, t("파일 경로를 복사했어요")))
        : row(t("주소 복사"), () => copyText(url, t("주소를 복사했어요"))),
      row(t("파일 위치 열기"), () => revealFile(url), { disabled: !s.local }),
      "sep",
      row(t("단축키 도움말"), () => a.toggleHelp(), { hint: hint("help") }),
    ],
  };
}

function revealFile(url: string): void {
  if (inShell) BackendApi.record.reveal(fileUrlToPath(url)).catch(() => {});
}

function mediaMenu(s: State): MenuEntry[] {
  const entries: MenuEntry[] = [
    openMenu(s),
    recentMenu(),
    "sep",
    row(p.paused ? t("재생") : t("일시정지"), () => a.togglePause(), { hint: hint("togglePause"), disabled: p.idle }),
    row(t("정지"), () => a.stop()),
    playbackMenu(s),
    speedMenu(s),
    seekMenu(s),
    bookmarkMenu(s),
  ];
  if (seriesSkip.folder !== null) entries.push(skipMenu());
  entries.push(
    "sep",
    syncMenu(s),
    fpsMenu(),
    subtitleMenu(s),
    audioMenu(),
    videoMenu(s),
    windowMenu(s),
    "sep",
    row(s.channel ? t("채널 목록") : t("재생 목록"), () => ui.togglePanel("playlist"), {
      hint: hint("playlist"),
      disabled: !s.channel && !s.local,
    }),
    row(t("스크린샷"), () => a.screenshot(), { hint: hint("screenshot"), disabled: !s.video }),
    toolsMenu(s),
    prefsMenu(),
    ...tail(),
  );
  return entries;
}

function emptyMenu(s: State): MenuEntry[] {
  return [
    openMenu(s),
    recentMenu(),
    "sep",
    row(t("전체 화면"), () => a.toggleFullscreen(), { hint: hint("fullscreen"), checked: windowModes.fullscreen }),
    row(t("항상 위"), () => windowModes.toggleOnTop(), { checked: windowModes.onTop }),
    "sep",
    prefsMenu(),
    row(t("단축키 도움말"), () => a.toggleHelp(), { hint: hint("help") }),
    ...tail(),
  ];
}

export function playerMenu(): MenuEntry[] {
  const s = state();
  return s.media ? mediaMenu(s) : emptyMenu(s);
}
