// The music screen's menus: songs, several songs, albums, artists, playlists and smart lists.
import { BackendApi } from "../lib/api/backend";
import { t } from "../lib/i18n/i18n.svelte";
import { VARIOUS_ARTISTS, displayName, nameKey, songArtist, type Album, type Artist, type Song } from "../lib/music/library";
import { music } from "../lib/music/music.svelte";
import { musicUi } from "../lib/music/musicUi.svelte";
import { playlists, smartName, type SmartId } from "../lib/music/playlists.svelte";
import { queue } from "../lib/music/queue.svelte";
import type { MenuEntry } from "../lib/services/contextMenu.svelte";
import { toasts } from "../lib/services/toasts.svelte";
import { nav } from "../lib/stores/nav.svelte";

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function reveal(path: string): void {
  BackendApi.record.reveal(path).catch((error) => toasts.show(errorText(error)));
}

export function openAlbumOf(song: Song): void {
  const album = music.lib.albumOf.get(song.path);
  if (!album) return;
  nav.go("music");
  musicUi.openAlbum(album.key);
}

export function openArtist(name: string): void {
  nav.go("music");
  musicUi.openArtist(nameKey(name));
}

export function addToPlaylistMenu(songs: readonly Song[], newName = ""): MenuEntry {
  const recent = playlists.sorted.slice(0, 30);
  return {
    label: t("재생 목록에 추가"),
    disabled: songs.length === 0,
    children: [
      { label: t("새 재생 목록"), run: () => void playlists.load().then(() => playlists.addToNew(songs, newName)) },
      ...(recent.length > 0 ? (["sep"] as MenuEntry[]) : []),
      ...recent.map((p): MenuEntry => ({ label: p.name, run: () => void playlists.add(p.id, songs) })),
    ],
  };
}

function queueItems(songs: readonly Song[], nextTitle: string, addText: string): MenuEntry[] {
  return [
    {
      label: t("다음에 재생"),
      disabled: queue.current === null,
      run: () => {
        queue.playNext(songs);
        toasts.show(nextTitle);
      },
    },
    {
      label: t("대기열에 추가"),
      run: () => {
        queue.add(songs);
        toasts.show(addText);
      },
    },
  ];
}

export interface SongMenuContext {
  list: readonly Song[];
  position: number;
  inAlbum?: boolean;
  album?: boolean;
  onremove?: () => void;
}

export function songMenu(song: Song, ctx: SongMenuContext): MenuEntry[] {
  const artist = displayName(songArtist(song));
  const entries: MenuEntry[] = [
    { label: t("재생"), run: () => void queue.play(ctx.list, ctx.position, { album: ctx.album }) },
    ...queueItems([song], t("다음에 {title:'을} 틀어요", { title: song.title }), t("대기열에 추가했어요")),
    addToPlaylistMenu([song]),
  ];
  if (ctx.onremove) entries.push({ label: t("재생 목록에서 빼기"), hint: "Del", run: ctx.onremove });
  entries.push("sep");
  if (!ctx.inAlbum) entries.push({ label: t("앨범으로 이동"), run: () => openAlbumOf(song) });
  entries.push({ label: t("{name} 더 보기", { name: artist }), run: () => openArtist(songArtist(song)) });
  entries.push({ label: t("폴더에서 보기"), run: () => reveal(song.path) });
  return entries;
}

export function songsMenu(songs: readonly Song[], onremove?: () => void): MenuEntry[] {
  const n = songs.length;
  const entries: MenuEntry[] = [
    { label: t("{n}곡 재생", { n }), run: () => void queue.play(songs) },
    ...queueItems(songs, t("{n}곡을 다음에 틀어요", { n }), t("{n}곡을 대기열에 추가했어요", { n })),
    addToPlaylistMenu(songs),
  ];
  if (onremove) entries.push({ label: t("재생 목록에서 빼기"), hint: "Del", run: onremove });
  return entries;
}

export function albumMenu(album: Album): MenuEntry[] {
  const title = displayName(album.title);
  // A mixed-artist album has no artist page to lead to.
  const hasArtist = album.artist !== VARIOUS_ARTISTS && album.songs.some((s) => s.artist || s.albumArtist);
  return [
    { label: t("재생"), run: () => void queue.play(album.songs, 0, { album: true }) },
    { label: t("셔플 재생"), run: () => void queue.play(album.songs, -1, { shuffle: true }) },
    ...queueItems(album.songs, t("다음에 {title:'을} 틀어요", { title }), t("{n}곡을 대기열에 추가했어요", { n: album.songs.length })),
    addToPlaylistMenu(album.songs, title),
    "sep",
    { label: t("{name} 더 보기", { name: displayName(album.artist) }), disabled: !hasArtist, run: () => openArtist(album.artist) },
    { label: t("폴더에서 보기"), disabled: album.songs.length === 0, run: () => reveal(album.songs[0]!.path) },
  ];
}

export function artistMenu(artist: Artist): MenuEntry[] {
  const name = displayName(artist.name);
  return [
    { label: t("재생"), run: () => void queue.play(artist.songs) },
    { label: t("셔플 재생"), run: () => void queue.play(artist.songs, -1, { shuffle: true }) },
    ...queueItems(artist.songs, t("다음에 {title:'을} 틀어요", { title: name }), t("{n}곡을 대기열에 추가했어요", { n: artist.songs.length })),
    addToPlaylistMenu(artist.songs, name),
  ];
}

const SORTS = [
  { label: "제목 오름차순", key: "title", dir: "asc" },
  { label: "제목 내림차순", key: "title", dir: "desc" },
  { label: "아티스트 오름차순", key: "artist", dir: "asc" },
  { label: "아티스트 내림차순", key: "artist", dir: "desc" },
  { label: "앨범 순", key: "album", dir: "asc" },
] as const;

export function playlistMenu(id: string, playable: readonly Song[], startRename: () => void): MenuEntry[] {
  const playlist = playlists.get(id);
  if (!playlist) return [];
  const none = playable.length === 0;
  return [
    { label: t("재생"), disabled: none, run: () => void queue.play(playable) },
    { label: t("셔플 재생"), disabled: none, run: () => void queue.play(playable, -1, { shuffle: true }) },
    ...queueItems(playable, t("다음에 {title:'을} 틀어요", { title: playlist.name }), t("{n}곡을 대기열에 추가했어요", { n: playable.length })).map(
      (e) => (typeof e === "object" ? { ...e, disabled: e.disabled || none } : e),
    ),
    "sep",
    {
      label: t("정렬"),
      disabled: playlist.paths.length < 2,
      children: [
        ...SORTS.map((s): MenuEntry => ({ label: t(s.label), run: () => playlists.sort(id, s.key, s.dir) })),
        "sep",
        { label: t("순서 뒤집기"), run: () => playlists.sort(id, "reverse") },
      ],
    },
    { label: t("이름 바꾸기"), hint: "F2", run: startRename },
    { label: t("내보내기 (.m3u8)…"), disabled: none, run: () => void playlists.exportFile(playlist.name, playable) },
    { label: t("재생 목록 지우기"), run: () => playlists.remove(id) },
  ];
}

export function smartMenu(id: SmartId): MenuEntry[] {
  const songs = playlists.smartSongs(id);
  const none = songs.length === 0;
  const name = smartName(id);
  const entries: MenuEntry[] = [
    { label: t("재생"), disabled: none, run: () => void queue.play(songs) },
    { label: t("셔플 재생"), disabled: none, run: () => void queue.play(songs, -1, { shuffle: true }) },
    { label: t("대기열에 추가"), disabled: none, run: () => {
      queue.add(songs);
      toasts.show(t("{n}곡을 대기열에 추가했어요", { n: songs.length }));
    } },
    "sep",
    { label: t("재생 목록으로 저장"), disabled: none, run: () => playlists.addToNew(songs, name) },
    { label: t("내보내기 (.m3u8)…"), disabled: none, run: () => void playlists.exportFile(name, songs) },
  ];
  if (id !== "added")
    entries.push("sep", {
      label: t("재생 기록 지우기"),
      disabled: none || Object.keys(playlists.plays).length === 0,
      run: () => playlists.clearPlays(),
    });
  return entries;
}
