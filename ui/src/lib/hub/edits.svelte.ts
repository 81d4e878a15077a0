// The user's own changes to stations and channels (hiding with undo, names, categories and
// numbers), the radio categories, and the stations that failed to play in this session.
import type { ChannelEdit, StationEdit } from "../api/settings";
import type { LiveChannel, Station } from "../api/types";
import { t } from "../i18n/i18n.svelte";
import { dialogs as dialogsStore, type Dialogs } from "../services/dialogs.svelte";
import { toasts as toastsStore, type Toasts } from "../services/toasts.svelte";
import { settings as settingsStore, type SettingsStore } from "../stores/settings.svelte";

export const CATEGORIES = ["음악", "뉴스·시사", "클래식·국악", "교육", "종교", "지역", "스포츠"] as const;
export type Category = (typeof CATEGORIES)[number];

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const anywhere = (words: string[]) => words.map(escape).join("|");

const PATTERNS: Record<Category, RegExp> = {
  음악: new RegExp(
    `${anywhere(["음악", "가요", "팝", "pop", "music", "트로트", "록", "rock", "jazz", "재즈", "hits"])}|hip.?hop|` +
      anywhere(["힙합", "dance", "edm", "r&b", "indie", "인디", "ost", "lofi", "lo-fi", "chill"]),
    "i",
  ),
  "뉴스·시사": new RegExp(anywhere(["뉴스", "시사", "news", "talk", "토크", "politic", "정보", "교통", "traffic"]), "i"),
  "클래식·국악": new RegExp(anywhere(["클래식", "국악", "classic", "orchestra", "opera", "baroque"]), "i"),
  교육: new RegExp(anywhere(["교육", "어학", "영어", "educat", "learn", "lang"]), "i"),
  // The five broadcasters' letters count only as whole words ("CBS" inside a word does not).
  종교: new RegExp(
    anywhere([
      "종교", "불교", "기독", "가톨릭", "천주", "원불", "원음", "christian", "gospel", "relig", "catholic", "buddh",
      "church", "극동방송", "평화방송",
    ]) + "|(?<![\\p{L}\\p{N}])(?:cbs|febc|cpbc|bbs|wbs)(?![\\p{L}\\p{N}])",
    "iu",
  ),
  지역: new RegExp(
    anywhere([
      "지역", "local", "regional", "도청", "시청", "경인", "부산", "대구", "광주", "대전", "울산", "제주", "강원", "전북",
      "전남", "경북", "경남", "충북", "충남",
    ]),
    "i",
  ),
  스포츠: new RegExp(anywhere(["스포츠", "sport", "야구", "축구", "baseball", "soccer", "football"]), "i"),
};

export function categoriesOf(text: string): Category[] {
  if (!text) return [];
  return CATEGORIES.filter((c) => PATTERNS[c].test(text));
}

export function stationCategories(station: Pick<Station, "genre" | "name">): Set<Category> {
  return new Set([...categoriesOf(station.genre ?? ""), ...categoriesOf(station.name ?? "")]);
}

export function inCategory(station: Pick<Station, "genre" | "name">, category: Category): boolean {
  return stationCategories(station).has(category);
}

// The categories with at least `min` stations, in table order.
export function usedCategories(stations: readonly Pick<Station, "genre" | "name">[], min = 1): Category[] {
  const counts = new Map<Category, number>();
  for (const station of stations)
    for (const c of stationCategories(station)) counts.set(c, (counts.get(c) ?? 0) + 1);
  return CATEGORIES.filter((c) => (counts.get(c) ?? 0) >= min);
}

export function channelCategories(channels: readonly Pick<LiveChannel, "category">[]): string[] {
  const seen = new Set<string>();
  for (const channel of channels) {
    const c = (channel.category ?? "").trim();
    if (c !== "") seen.add(c);
  }
  return [...seen];
}

export function withStationEdit(edits: Record<string, StationEdit>, id: string, change: StationEdit): Record<string, StationEdit> {
  const entry: StationEdit = { ...edits[id], ...change };
  if (!entry.name) delete entry.name;
  if (entry.genre === undefined) delete entry.genre;
  const next = { ...edits };
  if (Object.keys(entry).length === 0) delete next[id];
  else next[id] = entry;
  return next;
}

export function withChannelEdit(edits: Record<string, ChannelEdit>, id: string, change: ChannelEdit): Record<string, ChannelEdit> {
  const entry: ChannelEdit = { ...edits[id], ...change };
  if (!entry.name) delete entry.name;
  if (!(typeof entry.number === "number" && entry.number > 0)) delete entry.number;
  const next = { ...edits };
  if (Object.keys(entry).length === 0) delete next[id];
  else next[id] = entry;
  return next;
}

// What a renumbering answer stores: a whole number above 0 other than the original, at most
// 9,999; anything else 0, which removes the edit.
export function renumberValue(answer: string, original: number): number {
  const n = Math.round(Number(answer.trim()));
  if (answer.trim() === "" || !Number.isFinite(n) || !(n > 0) || n === original) return 0;
  return Math.min(9999, n);
}

export interface EditsDeps {
  settings: SettingsStore;
  toasts: Toasts;
  dialogs: Dialogs;
}

export function createEdits(d: EditsDeps) {
  const s = () => d.settings.value;
  const undo = (run: () => void) => ({ label: t("되돌리기"), run });

  async function prompt(title: string, value: string, placeholder: string, numeric = false): Promise<string | null> {
    const answer = await d.dialogs.ask({
      title,
      message: t("비우면 원래대로 돌아가요"),
      fields: [{ value, placeholder, numeric }],
      ok: t("저장"),
    });
    return answer ? (answer[0] ?? "") : null;
  }

  const edits = {
    async hideStation(station: Pick<Station, "id" | "name">): Promise<void> {
      const before = s().stationHidden ?? [];
      await d.settings.update({
        stationHidden: [...before.filter((id) => id !== station.id), station.id],
        radioFavorites: (s().radioFavorites ?? []).filter((id) => id !== station.id),
      });
      d.toasts.show(
        t("{name} 방송을 숨겼어요", { name: station.name }),
        undo(() => void d.settings.update({ stationHidden: before })),
      );
    },

    async hideChannel(channel: Pick<LiveChannel, "id" | "name">): Promise<void> {
      const before = s().channelHidden ?? [];
      await d.settings.update({ channelHidden: [...before.filter((id) => id !== channel.id), channel.id] });
      d.toasts.show(
        t("{name} 채널을 숨겼어요", { name: channel.name }),
        undo(() => void d.settings.update({ channelHidden: before })),
      );
    },

    async hideDownChannels(channels: readonly LiveChannel[]): Promise<void> {
      const down = channels.filter((c) => c.status === "down").map((c) => c.id);
      if (down.length === 0) return;
      const before = s().channelHidden ?? [];
      await d.settings.update({ channelHidden: [...new Set([...before, ...down])] });
      d.toasts.show(
        t("안 나오는 채널 {n}개를 숨겼어요", { n: down.length }),
        undo(() => void d.settings.update({ channelHidden: before })),
      );
    },

    async showStations(ids: readonly string[]): Promise<void> {
      const drop = new Set(ids);
      await d.settings.update({ stationHidden: (s().stationHidden ?? []).filter((id) => !drop.has(id)) });
    },

    async showChannels(ids: readonly string[]): Promise<void> {
      const drop = new Set(ids);
      await d.settings.update({ channelHidden: (s().channelHidden ?? []).filter((id) => !drop.has(id)) });
    },

    editStation(id: string, change: StationEdit): Promise<void> {
      return d.settings.update({ stationEdits: withStationEdit(s().stationEdits ?? {}, id, change) });
    },

    editChannel(id: string, change: ChannelEdit): Promise<void> {
      return d.settings.update({ channelEdits: withChannelEdit(s().channelEdits ?? {}, id, change) });
    },

    async renameStation(shown: Station, original: Station): Promise<void> {
      const answer = await prompt(t("방송 이름 바꾸기"), shown.name, original.name);
      if (answer === null) return;
      const name = answer.trim();
      await edits.editStation(shown.id, { name: name === original.name ? "" : name });
    },

    async renameChannel(shown: LiveChannel, original: LiveChannel): Promise<void> {
      const answer = await prompt(t("채널 이름 바꾸기"), shown.name, original.name);
      if (answer === null) return;
      const name = answer.trim();
      await edits.editChannel(shown.id, { name: name === original.name ? "" : name });
    },

    async renumberChannel(shown: LiveChannel, original: LiveChannel): Promise<void> {
      const answer = await prompt(t("채널 번호 바꾸기"), String(shown.number), String(original.number), true);
      if (answer === null) return;
      await edits.editChannel(shown.id, { number: renumberValue(answer, original.number) });
    },
  };
  return edits;
}

export const edits = createEdits({ settings: settingsStore, toasts: toastsStore, dialogs: dialogsStore });

// Stations that failed to play in this session.
export class StationFailures {
  failed = $state.raw<ReadonlySet<string>>(new Set());

  mark(id: string, ok: boolean): void {
    if (this.failed.has(id) === !ok) return;
    const next = new Set(this.failed);
    if (ok) next.delete(id);
    else next.add(id);
    this.failed = next;
  }
}

export const stationFailures = new StationFailures();
