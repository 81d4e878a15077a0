// The context menus of a history entry, a station and a channel, shared by several screens.
import { BackendApi } from "../api/backend";
import type { HistoryEntry, LiveChannel, Station } from "../api/types";
import { t } from "../i18n/i18n.svelte";
import { isLocalAddress } from "../paths";
import { writeClipboard } from "../services/clipboard";
import type { MenuEntry } from "../services/contextMenu.svelte";
import { toasts as toastsStore, type Toasts } from "../services/toasts.svelte";
import { settings as settingsStore } from "../stores/settings.svelte";
import { CATEGORIES, categoriesOf, edits as editsStore, type createEdits } from "./edits.svelte";
import { hub as hubStore, type Hub } from "./hub.svelte";
import { play as playStore, type Play } from "./play.svelte";

export interface MenuDeps {
  hub: Hub;
  play: Play;
  edits: ReturnType<typeof createEdits>;
  toasts: Toasts;
  stationEdit: (id: string) => { genre?: string } | undefined;
  reveal: (path: string) => Promise<unknown>;
  removeHistory: (id: string) => Promise<unknown>;
  copy: (text: string) => Promise<void>;
}

const ignore = () => {};

export const resumable = (entry: Pick<HistoryEntry, "position" | "duration">) =>
  entry.duration > 0 && entry.position > 5 && entry.duration - entry.position > 10;

export function historyMenu(d: MenuDeps, entry: HistoryEntry, after?: () => void): MenuEntry[] {
  const local = isLocalAddress(entry.url);
  const resume = resumable(entry);
  const items: MenuEntry[] = [
    { label: resume ? t("이어서 재생") : t("재생"), run: () => void d.play.playHistory(entry) },
  ];
  if (resume)
    items.push({
      label: t("처음부터 재생"),
      run: () =>
        void d.play.playUrl(entry.url, {
          ...d.play.historyOptions(entry),
          start: 0,
        }),
    });
  items.push(
    "sep",
    { label: t("폴더에서 보기"), disabled: !local, run: () => void d.reveal(entry.url).catch(ignore) },
    {
      label: local ? t("파일 경로 복사") : t("주소 복사"),
      run: () =>
        void d.copy(entry.url).then(
          () => d.toasts.show(t("복사했어요")),
          ignore,
        ),
    },
    "sep",
    {
      label: t("목록에서 지우기"),
      run: () => {
        d.removeHistory(entry.id).catch(ignore);
        d.hub.history.set(d.hub.history.raw.filter((e) => e.id !== entry.id));
        after?.();
        d.toasts.show(t("최근 목록에서 지웠어요"));
      },
    },
  );
  return items;
}

export function stationMenu(d: MenuDeps, station: Station): MenuEntry[] {
  const original = d.hub.stations.raw.find((s) => s.id === station.id) ?? station;
  const shown = categoriesOf(station.genre ?? "");
  const edited = d.stationEdit(station.id)?.genre !== undefined;
  const items: MenuEntry[] = [
    { label: t("듣기"), run: () => void d.play.playStation(station) },
    {
      label: d.play.isFavStation(station.id) ? t("즐겨찾기에서 빼기") : t("즐겨찾기에 추가"),
      run: () => void d.play.toggleFavStation(station),
    },
  ];
  if (station.homepage) items.push({ label: t("홈페이지 열기"), run: () => void d.play.openRemoteLink(station.homepage) });
  items.push(
    "sep",
    { label: t("이름 바꾸기…"), run: () => void d.edits.renameStation(station, original) },
    {
      label: t("분류 바꾸기"),
      children: [
        ...CATEGORIES.map(
          (category): MenuEntry => ({
            label: t(category),
            radio: true,
            checked: shown[0] === category,
            run: () => void d.edits.editStation(station.id, { genre: category }),
          }),
        ),
        "sep",
        {
          label: t("원래대로"),
          disabled: !edited,
          run: () => void d.edits.editStation(station.id, { genre: undefined }),
        },
      ],
    },
    { label: t("숨기기"), run: () => void d.edits.hideStation(station) },
  );
  return items;
}

export function channelMenu(d: MenuDeps, channel: LiveChannel, favourite: boolean): MenuEntry[] {
  const original = d.hub.channels.raw.find((c) => c.id === channel.id) ?? channel;
  return [
    { label: t("보기"), disabled: channel.status === "down", run: () => void d.play.playChannel(channel) },
    {
      label: favourite ? t("즐겨찾기에서 빼기") : t("즐겨찾기에 추가"),
      run: () => void d.play.toggleFavChannel(channel),
    },
    "sep",
    { label: t("이름 바꾸기…"), run: () => void d.edits.renameChannel(channel, original) },
    {
      label: t("채널 번호 바꾸기…"),
      hint: String(channel.number),
      run: () => void d.edits.renumberChannel(channel, original),
    },
    { label: t("숨기기"), run: () => void d.edits.hideChannel(channel) },
  ];
}

const deps = (): MenuDeps => ({
  hub: hubStore,
  play: playStore,
  edits: editsStore,
  toasts: toastsStore,
  stationEdit: (id) => settingsStore.value.stationEdits?.[id],
  reveal: (path) => BackendApi.record.reveal(path),
  removeHistory: (id) => BackendApi.history.remove(id),
  copy: writeClipboard,
});

export const menus = {
  history: (entry: HistoryEntry, after?: () => void) => historyMenu(deps(), entry, after),
  station: (station: Station) => stationMenu(deps(), station),
  channel: (channel: LiveChannel) =>
    channelMenu(deps(), channel, (settingsStore.value.liveFavorites ?? []).includes(channel.id)),
};
