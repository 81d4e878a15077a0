// The named player actions every key, gesture, menu and button goes through, and the player
// screen's state.
import { BackendApi, EngineApi, inShell, shellOp } from "../api/backend";
import { hooks } from "../app/hooks";
import { clockTime } from "../format";
import { t } from "../i18n/i18n.svelte";
import { osd as osdStore, type Osd } from "../services/osd.svelte";
import { nav as navStore } from "../stores/nav.svelte";
import { settings as settingsStore, type SettingsStore } from "../stores/settings.svelte";
import { errorText } from "./address";
import { engineSettings as engineSettingsStore, type EngineSettings } from "./engineSettings.svelte";
import { autoNext as autoNextStore, folderStep, type AutoNext } from "./folder.svelte";
import { liveWindow } from "./clock";
import { chapterLabel } from "./labels";
import {
  clamp,
  clampSubSize,
  clampVolume,
  delayText,
  seekByDigit,
  seekDeltaText,
  speedStep,
  speedText,
  wholeMs,
} from "./numbers";
import { player as playerStore, secondaryCandidate, type PlayerEngine, type PlayerStore } from "./player.svelte";
import { subtitles as subtitlesStore, type Subtitles } from "./subtitles.svelte";
import { clockNow } from "./now";

export type PanelId = "none" | "subs" | "video" | "eq" | "speed" | "goto" | "url" | "help" | "bookmarks" | "playlist";

const HIDE_AFTER_MS = 2000;

function focusOutsidePanels(): HTMLElement | null {
  if (typeof document === "undefined") return null;
  const active = document.activeElement as HTMLElement | null;
  return active && active !== document.body && typeof active.focus === "function" && !active.closest?.("[data-panel]") ? active : null;
}

export class PlayerUi {
  panel = $state<PanelId>("none");
  subsTab = $state<"sub" | "audio" | "lines">("sub");
  stats = $state(false);
  showRemaining = $state(false);
  controlsVisible = $state(true);
  hovering = $state(false);
  // Keyboard focus is on a control of the title bar or the control row: like a resting pointer,
  // it keeps them shown, so the focused control never fades out under the user.
  keyFocus = $state(false);
  dragging = $state(false);
  miniHover = $state(false);
  contextMenu = $state.raw<{ x: number; y: number } | null>(null);
  menuClosedAt = $state(0);
  previewTime = $state<number | null>(null);
  #timer: ReturnType<typeof setTimeout> | undefined;
  #opener: HTMLElement | null = null;

  constructor(
    private readonly player: PlayerStore,
    private readonly clock: () => number,
  ) {}

  get canHide(): boolean {
    const p = this.player;
    return (
      !p.paused && !p.idle && !p.eof && p.error === null && !p.loading && p.stage === null &&
      this.panel === "none" && this.contextMenu === null && !this.hovering && !this.keyFocus && !this.dragging
    );
  }

  poke(): void {
    this.controlsVisible = true;
    clearTimeout(this.#timer);
    this.#timer = undefined;
    if (!this.canHide) return;
    this.#timer = setTimeout(() => {
      this.#timer = undefined;
      if (this.canHide) this.controlsVisible = false;
    }, HIDE_AFTER_MS);
  }

  togglePanel(id: PanelId): void {
    if (this.panel === "none") this.#opener = focusOutsidePanels();
    this.panel = this.panel === id ? "none" : id;
    this.poke();
  }

  // Focus inside the closing panel goes back to what had it when the panel opened (the button
  // that opened it, or the player itself), never to the page's body.
  closePanel(): boolean {
    if (this.panel === "none") return false;
    const active = typeof document !== "undefined" ? document.activeElement : null;
    if (active && "blur" in active && active.closest("[data-panel]")) {
      const back = this.#opener?.isConnected ? this.#opener : document.querySelector<HTMLElement>(".player");
      if (back) back.focus({ preventScroll: true });
      else (active as HTMLElement).blur();
    }
    this.#opener = null;
    this.panel = "none";
    this.poke();
    return true;
  }

  openContextMenu(x: number, y: number): void {
    this.contextMenu = { x, y };
    this.poke();
  }

  closeContextMenu(): void {
    this.contextMenu = null;
    this.menuClosedAt = this.clock();
    this.poke();
  }

  displayTime(): number {
    return this.previewTime ?? this.player.now();
  }

  dispose(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.controlsVisible = true;
    this.hovering = false;
    this.keyFocus = false;
    this.dragging = false;
    this.previewTime = null;
    this.contextMenu = null;
  }
}

export { liveWindow } from "./clock";

const ACCUMULATE_MS = 600;

export class SeekAccumulator {
  #base = 0;
  #delta = 0;
  #timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly player: PlayerStore,
    private readonly ui: PlayerUi,
    private readonly osd: Osd,
  ) {}

  get active(): boolean {
    return this.#timer !== undefined;
  }

  #bounds(): [number, number] {
    const p = this.player;
    if (p.isLive) {
      const w = liveWindow(p.timePos, p.cacheTime);
      return [w.start, w.end];
    }
    return [0, p.duration > 0 ? Math.max(0, p.duration - 0.1) : Infinity];
  }

  skip(delta: number): void {
    if (this.#timer === undefined) {
      this.#base = this.ui.displayTime();
      this.#delta = 0;
    }
    this.#delta += delta;
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => this.cancel(), ACCUMULATE_MS);
    const [low, high] = this.#bounds();
    const target = clamp(this.#base + this.#delta, low, high);
    this.osd.show("seek", seekDeltaText(this.#delta));
    this.player.seekTo(target, true);
  }

  cancel(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.#delta = 0;
  }
}

const SHOT_SHOW_MS = 6000;
const SHOT_HOLD_MS = 1500;
const SHOT_COPIED_MS = 2500;

export class ShotToast {
  path = $state<string | null>(null);
  copied = $state(false);
  busy = $state(false);
  hold = $state(false);
  #timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly osd: Osd,
    private readonly copyFile: (path: string) => Promise<unknown>,
    private readonly revealFile: (path: string) => Promise<unknown>,
  ) {}

  #arm(ms: number): void {
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      if (this.hold) this.#arm(SHOT_HOLD_MS);
      else this.dismiss();
    }, ms);
  }

  show(path: string): void {
    this.path = path;
    this.copied = false;
    this.#arm(SHOT_SHOW_MS);
  }

  dismiss(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.path = null;
    this.copied = false;
    this.busy = false;
  }

  async copy(): Promise<void> {
    const path = this.path;
    if (!path || this.busy) return;
    this.busy = true;
    try {
      await this.copyFile(path);
      if (this.path === path) this.copied = true;
      this.osd.show("screenshot", t("클립보드에 복사했어요"));
      this.#arm(SHOT_COPIED_MS);
    } catch {
      this.osd.show("screenshot", t("클립보드에 복사하지 못했어요"));
    } finally {
      this.busy = false;
    }
  }

  async reveal(): Promise<void> {
    const path = this.path;
    if (!path) return;
    try {
      await this.revealFile(path);
      this.dismiss();
    } catch {
      this.osd.show("screenshot", t("폴더를 열지 못했어요"));
    }
  }
}

export type TimeInput = { seconds: number } | { reason: "empty" | "format" | "percent-needs-duration" | "too-long" };

const FULL_WIDTH_DIGIT = /[\uFF10-\uFF19]/g;

export function parseTimeInput(input: string, duration = 0): TimeInput {
  const text = input
    .replace(FULL_WIDTH_DIGIT, (d) => String(d.charCodeAt(0) - 0xff10))
    .replace(/[：﹕]/g, ":")
    .replace(/[．。]/g, ".")
    .replace(/％/g, "%")
    .replace(/\s+/g, "")
    .toLowerCase();
  if (text === "") return { reason: "empty" };
  const within = (seconds: number): TimeInput => {
    if (!Number.isFinite(seconds)) return { reason: "format" };
    if (duration > 0 && seconds > duration) return { reason: "too-long" };
    return { seconds };
  };
  const percent = /^(\d+(?:\.\d+)?)%$/.exec(text);
  if (percent) {
    if (!(duration > 0)) return { reason: "percent-needs-duration" };
    const share = Number(percent[1]);
    if (share > 100) return { reason: "too-long" };
    return { seconds: (share / 100) * duration };
  }
  const hms = /^(\d+):(\d{1,2}):(\d{1,2}(?:\.\d+)?)$/.exec(text);
  if (hms) {
    const [h, m, s] = [Number(hms[1]), Number(hms[2]), Number(hms[3])];
    return m < 60 && s < 60 ? within(h * 3600 + m * 60 + s) : { reason: "format" };
  }
  const ms = /^(\d+):(\d{1,2}(?:\.\d+)?)$/.exec(text);
  if (ms) {
    const [m, s] = [Number(ms[1]), Number(ms[2])];
    return s < 60 ? within(m * 60 + s) : { reason: "format" };
  }
  if (/^\d+(?:\.\d+)?$/.test(text)) return within(Number(text));
  const units = /^(?:(\d+(?:\.\d+)?)(?:시간|時間|小时|h))?(?:(\d+(?:\.\d+)?)(?:분|分钟|分|m))?(?:(\d+(?:\.\d+)?)(?:초|秒|s))?$/.exec(text);
  if (units && (units[1] || units[2] || units[3])) {
    return within(Number(units[1] ?? 0) * 3600 + Number(units[2] ?? 0) * 60 + Number(units[3] ?? 0));
  }
  return { reason: "format" };
}

export interface WheelLike {
  deltaX: number;
  deltaY: number;
  ctrlKey: boolean;
  shiftKey: boolean;
}

export function wheelAction(
  e: WheelLike,
  setting: string,
  forceSeek = false,
  step = 5,
): { kind: "speed" | "seek" | "volume"; delta: number } | null {
  const delta = e.deltaY !== 0 ? e.deltaY : e.deltaX;
  if (!delta) return null;
  const direction = delta < 0 ? 1 : -1;
  if (e.ctrlKey) return { kind: "speed", delta: 0.25 * direction };
  if (forceSeek || (setting === "seek") !== e.shiftKey) return { kind: "seek", delta: step * direction };
  return { kind: "volume", delta: 5 * direction };
}

// Turns a touchpad's small deltas into whole wheel steps.
export class WheelSteps {
  #sum = 0;
  #at = -Infinity;

  constructor(private readonly clock: () => number = () => performance.now()) {}

  push(delta: number): number {
    const now = this.clock();
    if (now - this.#at > 400 || Math.sign(delta) !== Math.sign(this.#sum)) this.#sum = 0;
    this.#at = now;
    if (Math.abs(delta) >= 50) {
      this.#sum = 0;
      return Math.sign(delta);
    }
    this.#sum += delta;
    let steps = 0;
    while (Math.abs(this.#sum) >= 100) {
      const sign = Math.sign(this.#sum);
      steps += sign;
      this.#sum -= sign * 100;
    }
    return steps;
  }
}

export interface ActionDeps {
  player: PlayerStore;
  ui: PlayerUi;
  osd: Osd;
  engine: PlayerEngine;
  settings: SettingsStore;
  engineSettings: EngineSettings;
  subtitles: Subtitles;
  autoNext: AutoNext;
  shotToast: ShotToast;
  accumulator: SeekAccumulator;
  isMini: () => boolean;
  closePlayerView: () => void;
  saveShot: (title: string, time: number) => Promise<string>;
  pickFolder: () => Promise<unknown>;
  inShell: boolean;
}

const ignore = () => {};
// How long a short note of the menus stays.
export const INFO_MS = 1400;
// The engine reports the delay a "sub-step" made a moment after it answers.
const SUB_STEP_WAIT_MS = 150;

export class PlayerActions {
  readonly #d: ActionDeps;
  readonly #player: PlayerStore;
  readonly #ui: PlayerUi;
  readonly #osd: Osd;

  constructor(d: ActionDeps) {
    this.#d = d;
    this.#player = d.player;
    this.#ui = d.ui;
    this.#osd = d.osd;
  }

  #seekable(): boolean {
    return !this.#player.idle && (this.#player.seekable || this.#player.isLive);
  }

  #timeText(seconds: number): string {
    return clockTime(seconds, this.#player.duration >= 3600);
  }

  // The mini player has no room for the panels.
  #togglePanel(id: PanelId): void {
    if (!this.#d.isMini()) this.#ui.togglePanel(id);
  }

  togglePause(): void {
    if (this.#player.idle) return;
    this.#player.togglePause();
    this.#osd.show("pause", this.#player.paused ? t("일시정지") : t("재생"));
    this.#ui.poke();
  }

  skip(delta: number): void {
    if (!this.#seekable()) return;
    this.#d.accumulator.skip(delta);
    this.#ui.poke();
  }

  cancelSkip(): void {
    this.#d.accumulator.cancel();
  }

  seekTo(seconds: number): void {
    if (!this.#seekable()) return;
    this.#d.accumulator.cancel();
    this.#player.seekTo(seconds, true);
  }

  seekPercent(digit: number): void {
    if (!this.#seekable() || this.#player.isLive || !(this.#player.duration > 0)) return;
    const target = seekByDigit(digit, this.#player.duration);
    this.#player.seekTo(target, true);
    this.#osd.show("seek", `${clamp(Math.trunc(digit), 0, 9) * 10}% · ${this.#timeText(target)}`);
    this.#ui.poke();
  }

  gotoTime(seconds: number): void {
    if (!this.#seekable()) return;
    const duration = this.#player.duration;
    const target = duration > 0 ? clamp(seconds, 0, Math.max(0, duration - 0.1)) : Math.max(0, seconds);
    this.#player.seekTo(target, true);
    this.#osd.show("seek", this.#timeText(target));
    this.#ui.poke();
  }

  openGoto(): void {
    if (this.#d.isMini()) return;
    if (!this.#seekable() || this.#player.isLive || !(this.#player.duration > 0)) {
      this.#osd.show("info", t("이 영상은 시간으로 이동할 수 없어요"));
      return;
    }
    this.#ui.togglePanel("goto");
  }

  chapter(direction: 1 | -1): void {
    if (!this.#seekable() || this.#player.isLive) return;
    const chapters = this.#player.chapters;
    if (chapters.length === 0) {
      this.#osd.show("info", t("챕터가 없어요"));
      return;
    }
    const time = this.#ui.displayTime();
    let i = -1;
    chapters.forEach((c, index) => {
      if (c.time <= time + 0.25) i = index;
    });
    let target =
      direction < 0 && i >= 0 && time - (chapters[i]?.time ?? 0) > 3 ? i + direction + 1 : i + direction;
    if (target < 0) target = i === -1 ? -1 : 0;
    const chapter = chapters[target];
    if (!chapter) {
      this.#osd.show("info", direction > 0 ? t("마지막 챕터예요") : t("첫 번째 챕터예요"));
      return;
    }
    this.#player.seekTo(Math.max(0, chapter.time), true);
    this.#osd.show("seek", chapterLabel(chapters, target) || t("{n}장", { n: target + 1 }));
    this.#ui.poke();
  }

  cycleAbLoop(): void {
    if (this.#player.idle || this.#player.isLive) return;
    const e = this.#player.now();
    const { abLoopA: a, abLoopB: b } = this.#player;
    if (a === null) {
      this.#player.setAbLoop(e, null);
      this.#osd.show("ab", t("구간 반복 A {time}", { time: this.#timeText(e) }));
    } else if (b === null) {
      const low = Math.min(a, e);
      const high = Math.max(a, e);
      if (wholeMs(high) - wholeMs(low) < 200) return;
      this.#player.setAbLoop(low, high);
      this.#osd.show("ab", t("구간 반복 {a} – {b}", { a: this.#timeText(low), b: this.#timeText(high) }));
      // An end point set at the playing position reaches the engine after playback has passed
      // it, and the engine then never loops: go back to A as reaching B would.
      if (high === e && !this.#player.paused) this.seekTo(low);
    } else {
      this.#player.setAbLoop(null, null);
      this.#osd.show("ab", t("구간 반복 해제"));
    }
  }

  frameStep(back = false): void {
    if (!this.#player.idle && this.#player.paused) this.#player.frameStep(back);
  }

  setVolume(v: number, message = true): void {
    const volume = clampVolume(v);
    this.#player.setVolume(volume);
    if (message) this.#osd.show("volume", t("음량 {v}%", { v: volume }));
    this.#d.engineSettings.saveLater({ volume });
  }

  volumeBy(delta: number): void {
    this.setVolume(this.#player.volume + delta);
  }

  toggleMute(message = true): void {
    const player = this.#player;
    player.setMute(!player.mute);
    if (message) this.#osd.show("volume", player.mute ? t("음소거") : t("음량 {v}%", { v: player.volume }));
  }

  setSpeed(x: number): void {
    this.#player.setSpeed(x);
    this.#osd.show("speed", t("속도 {speed}", { speed: speedText(this.#player.speed) }));
  }

  speedBy(delta: number): void {
    this.setSpeed(speedStep(this.#player.speed, delta));
  }

  subDelayBy(delta: number): void {
    this.#player.setSubDelay(this.#player.subDelay + delta);
    this.#osd.show("subdelay", t("자막 {delay}", { delay: delayText(this.#player.subDelay) }));
  }

  audioDelayBy(delta: number): void {
    this.#player.setAudioDelay(this.#player.audioDelay + delta);
    this.#osd.show("audiodelay", t("소리 {delay}", { delay: delayText(this.#player.audioDelay) }));
  }

  subStep(direction: 1 | -1): void {
    const sayDelay = () => this.#osd.show("info", t("자막 {delay}", { delay: delayText(this.#player.subDelay) }), INFO_MS);
    this.#d.engine.command("sub-step", direction).then(
      () => setTimeout(sayDelay, SUB_STEP_WAIT_MS),
      () => this.#osd.show("info", t("맞출 대사를 찾지 못했어요"), INFO_MS),
    );
  }

  resetSync(): void {
    this.#player.setSubDelay(0);
    this.#player.setAudioDelay(0);
    this.#osd.show("info", t("싱크를 원래대로 돌렸어요"), INFO_MS);
  }

  setSubSpeed(factor: number, label: string): void {
    this.#player.setSubSpeed(factor);
    this.#osd.show("info", t("자막 프레임 속도 · {label}", { label }), INFO_MS);
  }

  toggleDualSubs(): void {
    if (this.#player.secondarySid !== false) {
      this.#player.setSecondarySub(false);
      return;
    }
    const pick = secondaryCandidate(this.#player.subTracks, this.#player.sid);
    if (pick) this.#player.setSecondarySub(pick.id);
  }

  toggleLoop(): void {
    const on = !this.#player.loopFile;
    this.#player.loopFile = on;
    this.#d.engine.set("loop-file", on ? "inf" : "no").catch(ignore);
    this.#osd.show("info", on ? t("한 파일 반복 켬") : t("한 파일 반복 끔"), INFO_MS);
  }

  setSubScale(x: number): void {
    this.#player.setSubScale(clampSubSize(x));
    this.#d.engineSettings.saveLater({ subtitleScale: this.#player.subScale });
  }

  setKeepPitch(on: boolean): void {
    this.#d.engine.set("audio-pitch-correction", on).catch(ignore);
    void this.#d.settings.update({ keepPitch: on });
  }

  setNormalizeVolume(on: boolean): void {
    void this.#d.engineSettings.setNormalizer(on);
    void this.#d.settings.update({ normalizeVolume: on });
  }

  async screenshot(): Promise<void> {
    if (this.#player.url === null || this.#player.idle) return;
    try {
      const path = await this.#d.saveShot(this.#player.title, this.#player.now());
      if (this.#d.isMini()) this.#osd.show("screenshot", t("스크린샷 저장됨"));
      else this.#d.shotToast.show(path);
    } catch {
      try {
        await this.#player.screenshot();
        this.#osd.show("screenshot", t("스크린샷 저장됨"));
      } catch {
        this.#osd.show("screenshot", t("스크린샷을 저장하지 못했어요"));
      }
    }
  }

  // Bound: the folder step and the end-of-file handler are handed it as a callback.
  readonly openFile = async (address: string): Promise<void> => {
    this.#d.autoNext.reset();
    this.#d.accumulator.cancel();
    this.#ui.previewTime = null;
    try {
      await this.#player.open(address);
    } catch (error) {
      this.#player.error = errorText(error);
    }
  };

  async replay(): Promise<void> {
    this.#d.autoNext.reset();
    if (this.#player.eof && this.#player.error === null) {
      this.#player.seekTo(0);
      this.#player.paused = false;
      this.#d.engine.set("pause", false).catch(ignore);
      return;
    }
    const url = this.#player.url;
    if (url === null) return;
    try {
      await this.#player.open(url, {
        title: this.#player.title,
        kind: this.#player.kind,
        source: this.#player.source,
        artwork: this.#player.artwork,
        start: 0,
      });
    } catch (error) {
      this.#player.error = errorText(error);
    }
  }

  stop(): void {
    this.#d.autoNext.reset();
    this.#player.stop();
    if (this.#d.isMini()) void hooks.exitMini?.();
    this.#d.closePlayerView();
  }

  async nextFile(): Promise<void> {
    if (await hooks.queueStep?.(1)) return;
    await folderStep("next", this.openFile);
  }

  async prevFile(): Promise<void> {
    if (await hooks.queueStep?.(-1)) return;
    await folderStep("previous", this.openFile);
  }

  async openFileDialog(): Promise<void> {
    await hooks.pickAndOpenFiles?.();
  }

  async openFolderDialog(): Promise<void> {
    try {
      const folder = await this.#d.pickFolder();
      if (typeof folder !== "string" || folder === "") return;
      await hooks.openFiles?.([folder]);
    } catch {
      this.#osd.show("info", t("폴더를 열지 못했어요"));
    }
  }

  openUrlDialog(): void {
    this.#togglePanel("url");
  }

  loadSubtitleFile(): Promise<void> {
    return this.#d.subtitles.loadSubtitleFile();
  }

  async toggleFullscreen(): Promise<void> {
    await hooks.toggleFullscreen?.();
  }

  escape(): void {
    if (this.#ui.closePanel()) return;
    hooks.escape?.();
  }

  toggleSubsPanel(): void {
    this.#togglePanel("subs");
  }

  toggleVideoPanel(): void {
    this.#togglePanel("video");
  }

  toggleHelp(): void {
    this.#togglePanel("help");
  }

  toggleBookmarks(): void {
    this.#togglePanel("bookmarks");
  }

  toggleSubLines(): void {
    if (this.#d.isMini()) return;
    if (this.#ui.panel === "subs" && this.#ui.subsTab === "lines") {
      this.#ui.closePanel();
      return;
    }
    this.#ui.subsTab = "lines";
    if (this.#ui.panel !== "subs") this.#ui.togglePanel("subs");
  }

  toggleStats(): void {
    this.#ui.stats = !this.#ui.stats;
  }
}

export const playerUi = new PlayerUi(playerStore, clockNow);
export const seekAccumulator = new SeekAccumulator(playerStore, playerUi, osdStore);
export const shotToast = new ShotToast(
  osdStore,
  (path) => BackendApi.shot.copy(path),
  (path) => BackendApi.record.reveal(path),
);

export const playerActions = new PlayerActions({
  player: playerStore,
  ui: playerUi,
  osd: osdStore,
  engine: EngineApi,
  settings: settingsStore,
  engineSettings: engineSettingsStore,
  subtitles: subtitlesStore,
  autoNext: autoNextStore,
  shotToast,
  accumulator: seekAccumulator,
  isMini: () => navStore.mini,
  closePlayerView: () => {
    if (navStore.playerOpen) navStore.closePlayer();
  },
  saveShot: (title, time) => BackendApi.shot.save(title, time),
  pickFolder: () => shellOp("dialog", "open", { directory: true, title: t("폴더 열기"), startIn: "videos" }),
  inShell,
});
