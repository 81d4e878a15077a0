// Subtitle files on the page: adding them, SAMI splitting, the code page, and the line list of
// the selected subtitle.
import { writeClipboard } from "../services/clipboard";
import { BackendApi, EngineApi, inShell, shellOp } from "../api/backend";
import type { SmiPart, SubCue } from "../api/types";
import { clockTime } from "../format";
import { t } from "../i18n/i18n.svelte";
import { SUBTITLE_EXTENSIONS } from "../media/extensions";
import { extOf, isNetworkAddress, lastSegment, withoutExt } from "../paths";
import { osd as osdStore, type Osd } from "../services/osd.svelte";
import { errorText, titleFromUrl } from "./address";
import { delayText, roundTo } from "./numbers";
import { player as playerStore, type PlayerEngine, type PlayerStore, type Track, type TrackId } from "./player.svelte";

export const CODEPAGES = [
  { id: "auto", label: "자동 (UTF-8 → 한국어)" },
  { id: "utf-8", label: "UTF-8" },
  { id: "cp949", label: "한국어 (CP949 · EUC-KR)" },
  { id: "shift_jis", label: "일본어 (Shift-JIS)" },
  { id: "gb18030", label: "중국어 간체 (GB18030)" },
  { id: "big5", label: "중국어 번체 (Big5)" },
  { id: "cp1252", label: "서유럽 (Windows-1252)" },
] as const;

export type CodepageId = (typeof CODEPAGES)[number]["id"];

export const isCodepage = (id: unknown): id is CodepageId => CODEPAGES.some((c) => c.id === id);
const engineCodepage = (id: CodepageId) => (id === "auto" ? "cp949" : id);

const ignore = () => {};
// Tracks taken from one SAMI split: the two-language pair and its two languages, as many as
// the backend writes.
const MAX_SMI_PARTS = 3;

export interface SubtitleBackend {
  cues: (path: string, mkvTrack: number | null, codepage: string | null, fps: number) => Promise<SubCue[]>;
  prepare: (path: string) => Promise<string>;
  smiSplit: (path: string) => Promise<SmiPart[]>;
  saveText: (path: string, text: string) => Promise<unknown>;
}

export interface SubtitleDeps {
  engine: PlayerEngine;
  backend: SubtitleBackend;
  player: PlayerStore;
  osd: Osd;
  inShell: boolean;
  pickFile: (options: Record<string, unknown>) => Promise<unknown>;
  saveFile: (options: Record<string, unknown>) => Promise<unknown>;
  writeClipboard: (text: string) => Promise<void>;
}

const externalSubs = (tracks: readonly Track[]) => tracks.filter((t) => t.type === "sub" && t.external);

export class SubCodepage {
  codepage = $state<CodepageId>("auto");

  constructor(private readonly deps: SubtitleDeps) {}

  // `message` is off for the choices made while a file loads, whose tracks are chosen after.
  async setCodepage(id: string, message = true): Promise<void> {
    const chosen: CodepageId = isCodepage(id) ? id : "auto";
    this.codepage = chosen;
    const { engine, player, osd } = this.deps;
    await engine.set("sub-codepage", engineCodepage(chosen)).catch(ignore);
    const external = externalSubs(player.tracks);
    const shown = { primary: player.sid, secondary: player.secondarySid };
    for (const track of external) await engine.command("sub-reload", track.id).catch(ignore);
    if (!message) return;
    if (external.length > 0) await this.#showAgain(shown, external);
    const label = CODEPAGES.find((c) => c.id === chosen)?.label ?? "";
    osd.show(
      "info",
      external.length > 0 ? t("자막 인코딩 · {enc}", { enc: t(label) }) : t("외부 자막 파일에만 적용돼요"),
      1600,
    );
  }

  // The engine shows each track it reloads, under a new id: the tracks shown before come back.
  async #showAgain(shown: { primary: TrackId; secondary: TrackId }, reloaded: readonly Track[]): Promise<void> {
    const { engine, player } = this.deps;
    const list = await engine.get<unknown>("track-list").catch(() => null);
    if (!Array.isArray(list)) return;
    const tracks = list as Track[];
    const now = (id: TrackId): TrackId => {
      const before = id === false ? undefined : reloaded.find((t) => t.id === id);
      if (!before) return id;
      const file = before["external-filename"];
      return tracks.find((t) => t.type === "sub" && t.external && t["external-filename"] === file)?.id ?? false;
    };
    // The engine's "sid" still holds the value set before, and setting a value again does
    // nothing: it is set to another value first.
    const primary = now(shown.primary);
    engine.set("sid", primary === false ? "auto" : "no").catch(ignore);
    player.setSub(primary);
    if (shown.secondary !== false) player.setSecondarySub(now(shown.secondary));
  }

  async resetForNewFile(): Promise<void> {
    if (this.codepage !== "auto") await this.setCodepage("auto", false);
  }

  seekLine(direction: 1 | -1): void {
    const { engine, player, osd } = this.deps;
    if (player.sid === false) {
      osd.show("info", t("자막이 꺼져 있어요"));
      return;
    }
    engine.command("sub-seek", direction).catch(ignore);
    osd.show("seek", direction > 0 ? t("다음 대사") : t("이전 대사"), 900);
  }
}

// Mapped times: a cue's start × the subtitle speed + the subtitle delay.
const mapped = (time: number, delay: number, speed: number) => time * speed + delay;

export function activeCue(
  cues: readonly SubCue[],
  time: number,
  delay: number,
  speed: number,
): { index: number; active: boolean } {
  let low = 0;
  let high = cues.length - 1;
  let found = -1;
  while (low <= high) {
    const mid = (low + high) >> 1;
    if (mapped(cues[mid]!.start, delay, speed) <= time + 0.001) {
      found = mid;
      low = mid + 1;
    } else high = mid - 1;
  }
  if (found < 0) return { index: -1, active: false };
  if (mapped(cues[found]!.end, delay, speed) > time) return { index: found, active: true };
  for (let i = found - 1; i >= Math.max(0, found - 4); i--) {
    if (mapped(cues[i]!.end, delay, speed) > time) return { index: i, active: true };
  }
  return { index: found, active: false };
}

const fold = (text: string) => text.toLocaleLowerCase().replace(/\s+/g, "");

export function searchCues(cues: readonly SubCue[], query: string): number[] {
  const q = fold(query);
  const out: number[] = [];
  cues.forEach((cue, i) => {
    if (q === "" || fold(cue.text).includes(q)) out.push(i);
  });
  return out;
}

export function linesText(cues: readonly SubCue[], withTimes = true): string {
  const hours = cues.some((cue) => cue.start >= 3600);
  return cues
    .map((cue) => {
      const text = cue.text.replace(/\r?\n/g, " ");
      return withTimes ? `[${clockTime(cue.start, hours)}] ${text}` : text;
    })
    .join("\n");
}

export type LinesStatus = "none" | "loading" | "ready" | "error" | "picture" | "unsupported";

type Source =
  | { kind: "none" | "picture" | "unsupported" }
  | { kind: "file"; path: string }
  | { kind: "mkv"; path: string; track: number };

const PICTURE = /pgs|hdmv|dvd_sub|dvdsub|dvb_sub|dvbsub|xsub|vobsub/i;
const MATROSKA = new Set(["mkv", "mka", "mks", "mk3d", "webm"]);
const CACHE_LIMIT = 12;
// A longer list is not kept once its track is gone: 230,000 lines hold some 70 MB of the page.
const CACHE_CUES = 50_000;

export class SubLines {
  cues = $state.raw<SubCue[]>([]);
  status = $state<LinesStatus>("none");
  error = $state("");
  syncA = $state.raw<{ cue: number; at: number } | null>(null);
  repeating = $state<number | null>(null);
  #cache = new Map<string, SubCue[]>();
  #key: string | null = null;
  #request = 0;
  #seq = -1;

  constructor(
    private readonly deps: SubtitleDeps,
    private readonly codepage: SubCodepage,
  ) {}

  #source(): Source {
    const { player } = this.deps;
    if (player.sid === false) return { kind: "none" };
    const track = player.tracks.find((t) => t.type === "sub" && t.id === player.sid);
    if (!track) return { kind: "none" };
    if (track.codec && PICTURE.test(track.codec)) return { kind: "picture" };
    const file = track["external-filename"];
    if (track.external && file) return isNetworkAddress(file) ? { kind: "unsupported" } : { kind: "file", path: file };
    const url = player.url;
    if (!track.external && url && !isNetworkAddress(url) && MATROSKA.has(extOf(url)) && typeof track["src-id"] === "number")
      return { kind: "mkv", path: url, track: track["src-id"] };
    return { kind: "unsupported" };
  }

  #setStatus(status: LinesStatus): void {
    this.status = status;
    if (status !== "ready" && status !== "error") this.#key = null;
  }

  async refresh(): Promise<void> {
    const { player, backend } = this.deps;
    if (player.openSeq !== this.#seq) {
      this.#seq = player.openSeq;
      this.syncA = null;
      this.repeating = null;
    }
    const source = this.#source();
    if (source.kind !== "file" && source.kind !== "mkv") {
      this.#request++; // a read still on its way is for another subtitle
      this.cues = [];
      this.#setStatus(source.kind);
      return;
    }
    const key = source.kind === "mkv" ? `${source.path}#${source.track}` : `${source.path}|${this.codepage.codepage}`;
    // While a load runs the key stays, so a refresh in between does not start it again.
    if (key === this.#key && this.status !== "error") return;
    this.#key = key;
    const mine = ++this.#request;
    const cached = this.#cache.get(key);
    if (cached) {
      this.cues = cached;
      this.status = "ready";
      return;
    }
    if (!this.deps.inShell) {
      this.cues = [];
      this.#setStatus("unsupported");
      return;
    }
    this.status = "loading";
    try {
      const cues =
        source.kind === "mkv"
          ? await backend.cues(source.path, source.track, null, 0)
          : await backend.cues(source.path, null, this.codepage.codepage, player.fps || 0);
      if (mine !== this.#request) return;
      if (this.#cache.size > CACHE_LIMIT) this.#cache.clear();
      if (cues.length <= CACHE_CUES) this.#cache.set(key, cues);
      this.cues = cues;
      this.status = "ready";
    } catch (error) {
      if (mine !== this.#request) return;
      this.cues = [];
      this.status = "error";
      this.error = errorText(error).replace(/^Error:\s*/, "");
    }
  }

  startOf(index: number): number {
    const cue = this.cues[index];
    if (!cue) return 0;
    const { subDelay, subSpeed } = this.deps.player;
    return Math.max(0, mapped(cue.start, subDelay, subSpeed));
  }

  jump(index: number): void {
    const { player } = this.deps;
    if (!this.cues[index]) return;
    player.seekTo(this.startOf(index) + 0.01);
    if (player.paused) player.togglePause();
  }

  repeat(index: number): void {
    const { player, osd } = this.deps;
    if (this.repeating === index) {
      player.setAbLoop(null, null);
      this.repeating = null;
      osd.show("ab", t("한 줄 반복 끝"));
      return;
    }
    const cue = this.cues[index];
    if (!cue) return;
    const a = Math.max(0, this.startOf(index) - 0.15);
    const b = mapped(cue.end, player.subDelay, player.subSpeed) + 0.25;
    player.setAbLoop(a, b);
    this.repeating = index;
    player.seekTo(a);
    osd.show("ab", t("한 줄 반복 · {a} – {b}", { a: clockTime(a), b: clockTime(b) }));
  }

  checkRepeat(): void {
    const { player } = this.deps;
    if (this.repeating !== null && (player.abLoopA === null || player.abLoopB === null)) this.repeating = null;
  }

  syncHere(index: number): void {
    const { player, engine, osd } = this.deps;
    const cue = this.cues[index];
    if (!cue) return;
    const c = cue.start;
    const a = player.now();
    let speed = 1;
    let delay: number;
    const first = this.syncA;
    if (first && Math.abs(c - first.cue) >= 10) {
      const slope = (a - first.at) / (c - first.cue);
      if (slope > 0.5 && slope < 2) {
        speed = roundTo(slope, 5);
        delay = roundTo(first.at - first.cue * slope, 3);
      } else delay = roundTo(first.at - first.cue, 3);
    } else delay = roundTo(a - c, 3);
    player.setSubDelay(delay);
    if (speed !== player.subSpeed) {
      player.subSpeed = speed;
      engine.set("sub-speed", speed).catch(ignore);
    }
    if (speed === 1) {
      this.syncA = { cue: c, at: a };
      osd.show("info", t("싱크를 맞췄어요 · {delay}", { delay: delayText(delay) }), 1800);
    } else {
      this.syncA = null;
      osd.show(
        "info",
        t("싱크를 맞췄어요 · {delay} · 속도 ×{speed}", { delay: delayText(delay), speed: speed.toFixed(4) }),
        2400,
      );
    }
  }

  resetSync(): void {
    const { player, osd } = this.deps;
    this.syncA = null;
    player.setSubDelay(0);
    resetSubSpeedOf(this.deps);
    osd.show("info", t("자막 싱크를 처음대로 돌렸어요"));
  }

  async copyAll(): Promise<void> {
    const { osd } = this.deps;
    try {
      await this.deps.writeClipboard(linesText(this.cues, true));
      osd.show("info", t("대사 {n}줄을 복사했어요", { n: this.cues.length }));
    } catch {
      osd.show("info", t("복사하지 못했어요"));
    }
  }

  async saveAll(): Promise<void> {
    const { player, osd, backend } = this.deps;
    const base = withoutExt(lastSegment(player.url ?? "subtitle")) || "subtitle";
    let path: unknown;
    try {
      path = await this.deps.saveFile({
        title: t("대사를 텍스트로 저장"),
        defaultPath: `${base}.txt`,
        filters: [{ name: t("텍스트"), extensions: ["txt"] }],
      });
    } catch {
      path = null;
    }
    if (typeof path !== "string" || path === "") return;
    try {
      await backend.saveText(path, linesText(this.cues, true));
      osd.show("info", t("대사 {n}줄을 저장했어요", { n: this.cues.length }));
    } catch (error) {
      console.warn("save lines failed", error);
      osd.show("info", t("저장하지 못했어요"));
    }
  }
}

function resetSubSpeedOf(deps: Pick<SubtitleDeps, "player" | "engine">): void {
  if (deps.player.subSpeed === 1) return;
  deps.player.subSpeed = 1;
  deps.engine.set("sub-speed", 1).catch(ignore);
}

export class Subtitles {
  readonly codepage: SubCodepage;
  readonly lines: SubLines;
  #handled = new Set<string>();

  constructor(readonly deps: SubtitleDeps) {
    this.codepage = new SubCodepage(deps);
    this.lines = new SubLines(deps, this.codepage);
  }

  resetSubSpeed(): void {
    resetSubSpeedOf(this.deps);
  }

  async loadSubtitleFile(): Promise<void> {
    const { osd, backend, engine } = this.deps;
    try {
      const picked = await this.deps.pickFile({
        title: t("자막 파일 불러오기"),
        filters: [{ name: t("자막"), extensions: [...SUBTITLE_EXTENSIONS] }],
      });
      if (typeof picked !== "string" || picked === "") return;
      const path = await backend.prepare(picked);
      await engine.command("sub-add", path, "select");
      osd.show("info", t("자막을 불러왔어요"));
    } catch {
      osd.show("info", t("자막을 불러오지 못했어요"));
    }
  }

  async addDropped(paths: readonly string[]): Promise<number> {
    const { osd, backend, engine } = this.deps;
    let added = 0;
    for (const path of paths) {
      try {
        const prepared = await backend.prepare(path);
        await engine.command("sub-add", prepared, added === 0 ? "select" : "auto");
        added++;
      } catch {
        // skipped and counted out
      }
    }
    const text =
      added === 0
        ? t("자막을 불러오지 못했어요")
        : paths.length === 1
          ? t("자막을 불러왔어요 · {name}", { name: titleFromUrl(paths[0] ?? "") })
          : t("자막 {n}개를 불러왔어요", { n: added });
    osd.show("info", text, 1600);
    return added;
  }

  // Splits each SAMI track once per open into one track per language.
  async splitSami(tracks: readonly Track[]): Promise<void> {
    const { player, engine, backend, osd } = this.deps;
    const seq = player.openSeq;
    for (const track of externalSubs(tracks)) {
      const file = track["external-filename"];
      if (!file || !/\.(smi|sami)$/i.test(file)) continue;
      const key = `${seq}\n${file}`;
      if (this.#handled.has(key)) continue;
      this.#handled.add(key);
      const answer = await backend.smiSplit(file).catch(() => [] as SmiPart[]);
      // Each track costs the engine megabytes: a file that answers more than it should is cut.
      const parts = answer.slice(0, MAX_SMI_PARTS);
      if (parts.length === 0) continue;
      const sid = await engine.get<unknown>("sid").catch(() => player.sid);
      const selected = sid === track.id || (track.selected === true && typeof sid !== "number");
      for (const [i, part] of parts.entries()) {
        const flag = i === 0 && selected ? "select" : "auto";
        await engine.command("sub-add", part.path, flag, part.title, part.lang).catch(ignore);
      }
      // Languages left in the SAMI track are still to be had from it.
      if (!answer.some((part) => part.rest === true)) await engine.command("sub-remove", track.id).catch(ignore);
      if (parts.length > 1) {
        const langs = parts
          .filter((p) => !p.combined)
          .map((p) => p.title.split(" · ")[0] ?? p.title)
          .join(", ");
        const text = selected
          ? t("{langs} 자막을 함께 보여 줘요 · 자막 패널(S)에서 한 언어만 고를 수 있어요", {
              langs: langs.replace(", ", " + "),
            })
          : t("{name} · {langs} 자막으로 나눴어요", { name: titleFromUrl(file), langs });
        osd.show("info", text, 2600);
      }
    }
  }

  // Also forgets a repeated line once the A-B loop it set is cleared.
  installSamiSplit(): () => void {
    return $effect.root(() => {
      $effect(() => {
        const tracks = this.deps.player.tracks;
        if (this.deps.inShell && externalSubs(tracks).length > 0) void this.splitSami(tracks);
      });
      $effect(() => {
        void this.deps.player.abLoopA;
        void this.deps.player.abLoopB;
        this.lines.checkRepeat();
      });
    });
  }
}

export const subtitles = new Subtitles({
  engine: EngineApi,
  backend: {
    cues: (path, mkvTrack, codepage, fps) => BackendApi.subLines.cues(path, mkvTrack, codepage, fps),
    prepare: (path) => BackendApi.subLines.prepare(path),
    smiSplit: (path) => BackendApi.subLines.smiSplit(path),
    saveText: (path, text) => BackendApi.subLines.saveText(path, text),
  },
  player: playerStore,
  osd: osdStore,
  inShell,
  pickFile: (options) => shellOp("dialog", "open", options),
  saveFile: (options) => shellOp("dialog", "save", options),
  writeClipboard,
});

export const subCodepage = subtitles.codepage;
export const subLines = subtitles.lines;
export const resetSubSpeed = () => subtitles.resetSubSpeed();
export const installSamiSplit = () => subtitles.installSamiSplit();
