// The page's one key listener for the player: guards, media keys, the dispatch of each action
// and the live-TV channel keys.
import type { LiveChannel } from "../api/types";
import { hooks, type Dispose } from "./hooks";
import { hub } from "../hub/hub.svelte";
import { play } from "../hub/play.svelte";
import { t } from "../i18n/i18n.svelte";
import { playerActions, playerUi } from "../player/actions.svelte";
import { bookmarks } from "../player/marks.svelte";
import { player } from "../player/player.svelte";
import { subCodepage } from "../player/subtitles.svelte";
import { osd } from "../services/osd.svelte";
import { nav } from "../stores/nav.svelte";
import { settings } from "../stores/settings.svelte";
import { ignoresRepeat, isTextEntry, keyHelp, keyLabelFor, mediaKeyAction, resolveKey, type KeyAction, type KeyActionType } from "./keymap";
import { currentTiers } from "./seekSteps";

export const CHANNEL_DIGIT_MS = 1200;
const CHANNEL_DIGITS = 3;

export const channelName = (c: Pick<LiveChannel, "number" | "name">): string =>
  `${String(c.number).padStart(2, "0")}  ${c.name}`;

export interface ChannelDeps {
  channels: () => readonly LiveChannel[];
  load: () => Promise<void>;
  currentUrl: () => string | null;
  play: (channel: LiveChannel) => void;
  say: (text: string) => void;
}

// The channels a key can reach: working ones, by number.
export function channelList(all: readonly LiveChannel[]): LiveChannel[] {
  return all.filter((c) => c.status === "ok").sort((a, b) => a.number - b.number);
}

export function channelStep(
  list: readonly LiveChannel[],
  all: readonly LiveChannel[],
  url: string | null,
  step: 1 | -1,
): LiveChannel | null {
  if (list.length === 0) return null;
  const current = url === null ? undefined : list.find((c) => c.streamUrl === url);
  if (current) {
    const at = list.indexOf(current);
    return list[(at + step + list.length) % list.length] ?? null;
  }
  const known = url === null ? undefined : all.find((c) => c.streamUrl === url);
  if (!known) return (step > 0 ? list[0] : list[list.length - 1]) ?? null;
  const found =
    step > 0 ? list.find((c) => c.number > known.number) : [...list].reverse().find((c) => c.number < known.number);
  return found ?? (step > 0 ? list[0] : list[list.length - 1]) ?? null;
}

export class ChannelKeys {
  #buffer = "";
  #timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly d: ChannelDeps) {}

  #list = () => channelList(this.d.channels());

  async step(step: 1 | -1): Promise<void> {
    if (this.#list().length === 0) await this.d.load().catch(() => {});
    const target = channelStep(this.#list(), this.d.channels(), this.d.currentUrl(), step);
    if (target) this.#switch(target);
  }

  digit(digit: number): void {
    if (this.d.channels().length === 0) void this.d.load().catch(() => {});
    this.#buffer = (this.#buffer + String(digit)).slice(-CHANNEL_DIGITS);
    clearTimeout(this.#timer);
    const n = Number(this.#buffer);
    const found = this.#list().find((c) => c.number === n);
    this.d.say(found ? channelName(found) : t("채널 {n}", { n: this.#buffer }));
    if (this.#buffer.length >= CHANNEL_DIGITS) this.commit();
    else this.#timer = setTimeout(() => this.commit(), CHANNEL_DIGIT_MS);
  }

  commit(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    if (this.#buffer === "") return;
    const n = Number(this.#buffer);
    this.#buffer = "";
    const found = this.#list().find((c) => c.number === n);
    if (found) this.#switch(found);
    else this.d.say(t("{n}번 채널이 없어요", { n }));
  }

  #switch(channel: LiveChannel): void {
    this.d.say(channelName(channel));
    this.d.play(channel);
  }
}

export const channelKeys = new ChannelKeys({
  channels: () => hub.channels.data,
  load: () => hub.channels.load(),
  currentUrl: () => player.url,
  play: (channel) => void play.playChannel(channel),
  say: (text) => osd.show("info", text, 1400),
});

const playsChannel = () => player.kind === "live" && player.url !== null;
const playsStation = () => player.kind === "radio" && player.url !== null;

function runAction(action: KeyAction): void {
  const a = playerActions;
  switch (action.type) {
    case "togglePause": return a.togglePause();
    case "skip": return a.skip(action.delta);
    case "volumeBy": return a.volumeBy(action.delta);
    case "toggleMute": return a.toggleMute();
    case "fullscreen": return void (nav.mini ? hooks.exitMini?.() : a.toggleFullscreen());
    case "escape": return a.escape();
    case "speedBy": return a.speedBy(action.delta);
    case "speedReset": return a.setSpeed(1);
    case "subDelayBy": return a.subDelayBy(action.delta);
    case "subsPanel": return a.toggleSubsPanel();
    case "playlist": return nav.mini ? undefined : playerUi.togglePanel("playlist");
    case "frameStep": return a.frameStep(action.back);
    case "stats": return nav.mini ? undefined : a.toggleStats();
    case "prevFile":
    case "nextFile": {
      const step = action.type === "nextFile" ? 1 : -1;
      if (playsChannel()) return void channelKeys.step(step);
      if (playsStation()) return void play.stepStation(step);
      return void (step > 0 ? a.nextFile() : a.prevFile());
    }
    case "seekPercent": return playsChannel() ? channelKeys.digit(action.digit) : a.seekPercent(action.digit);
    case "screenshot": return void a.screenshot();
    case "stop": return a.stop();
    case "chapter": return a.chapter(action.delta);
    case "gotoTime": return a.openGoto();
    case "videoPanel": return a.toggleVideoPanel();
    case "help": return a.toggleHelp();
    case "openFile": return void a.openFileDialog();
    case "openFolder": return void a.openFolderDialog();
    case "openUrl": return a.openUrlDialog();
    case "subLine": return subCodepage.seekLine(action.delta);
    case "subLines": return a.toggleSubLines();
    case "bookmarkAdd": return void bookmarks.add();
    case "bookmarks": return a.toggleBookmarks();
  }
}

// Hangul input methods send 229 before a composition starts.
const composing = (e: KeyboardEvent) => e.isComposing || e.keyCode === 229;

function leftToElement(e: KeyboardEvent): boolean {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return false;
  if (e.code.endsWith("Enter")) return target.closest('button, a, [role="button"], [role="switch"], input') !== null;
  if (e.code.startsWith("Arrow")) return target.closest('input[type="range"]') !== null;
  return false;
}

export function onPlayerKey(e: KeyboardEvent): void {
  if (e.defaultPrevented || composing(e) || isTextEntry(e.target)) return;
  const media = mediaKeyAction(e);
  if (media) {
    if (player.idle && player.url === null) return;
  } else if (!(nav.playerOpen || nav.mini) || nav.commandPaletteOpen) return;
  const action = media ?? resolveKey(e, settings.value.keymap, currentTiers());
  if (!action || leftToElement(e)) return;
  e.preventDefault();
  if (e.repeat && ignoresRepeat(action)) return;
  runAction(action);
}

let holders = 0;

// The listener stays while anyone holds it; each release acts once.
export function installKeys(): Dispose {
  if (holders++ === 0) window.addEventListener("keydown", onPlayerKey);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (--holders === 0) window.removeEventListener("keydown", onPlayerKey);
  };
}

// The player screen's hooks: key texts by action name (the chapter buttons name their direction)
// and the help overlay's groups, both for the layout and tiers in force.
export function playerKeyLabel(name: string): string {
  const layout = settings.value.keymap;
  const tiers = currentTiers();
  if (name === "chapterNext" || name === "chapterPrev") {
    const delta = name === "chapterNext" ? 1 : -1;
    return keyLabelFor("chapter", layout, (a) => a.delta === delta, tiers);
  }
  return keyLabelFor(name as KeyActionType, layout, undefined, tiers);
}

export function helpGroups(): Array<{ group: string; rows: Array<{ label: string; keys: string }> }> {
  return keyHelp(settings.value.keymap, currentTiers()).map((g) => ({
    group: g.label,
    rows: g.items.map((item) => ({ label: item.label, keys: item.keys.join(" · ") })),
  }));
}
