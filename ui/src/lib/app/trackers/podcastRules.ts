// The podcast rules the podcast screen and the home screen share: speeds, new episodes, the
// automatic download and cleanup choices, download states and neighbouring episodes.
import type { PodcastEpisode, PodcastShow } from "../../api/types";
import { t } from "../../i18n/i18n.svelte";

export const SPEEDS = [1, 1.2, 1.3, 1.5, 2] as const;

export function nextSpeed(current: number): number {
  return SPEEDS.find((s) => s > current + 0.001) ?? 1;
}

type EpisodeMarks = Pick<PodcastEpisode, "played" | "position">;

export function isNewEpisode(episode: EpisodeMarks, index: number, show: Pick<PodcastShow, "newCount">): boolean {
  return !episode.played && !(episode.position > 0) && index < show.newCount;
}

export const AUTO_DOWNLOAD_CHOICES = [0, 1, 3, 5] as const;
export const CLEANUP_CHOICES = [0, 1, 7, 30] as const;

export interface ChoiceLabel {
  short: string;
  long: string;
}

export function autoDownloadLabel(n: number): ChoiceLabel {
  if (n === 0) return { short: t("끔"), long: t("새 에피소드 자동 저장") };
  return { short: t("{n}개", { n }), long: t("새 에피소드 {n}개 자동 저장", { n }) };
}

export function cleanupLabel(n: number): ChoiceLabel {
  if (n === 0) return { short: t("끔"), long: t("다 들은 에피소드 정리") };
  return { short: t("{n}일", { n }), long: t("다 들으면 {n}일 뒤 정리", { n }) };
}

// The choice after the current one, wrapping; an unknown value gives the first.
export function nextChoice(choices: readonly number[], current: number): number {
  const at = choices.indexOf(current);
  return choices[at < 0 ? 0 : (at + 1) % choices.length] ?? 0;
}

export interface Progress {
  received: number;
  total: number;
}

export function downloadFraction(progress: Progress | null | undefined): number | null {
  if (!progress || !(progress.total > 0)) return null;
  return Math.min(1, Math.max(0, progress.received / progress.total));
}

// The stroke-dasharray of a progress ring of radius r filled to the fraction.
export function ringDash(r: number, fraction: number): string {
  const c = 2 * Math.PI * r;
  const filled = c * Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0));
  return `${filled.toFixed(2)} ${(c - filled).toFixed(2)}`;
}

export type DownloadState = "downloading" | "saved" | "none";

export function downloadState(active: boolean, episode: Pick<PodcastEpisode, "localPath">): DownloadState {
  if (active) return "downloading";
  return episode.localPath ? "saved" : "none";
}

export function isPlayingEpisode(
  playerUrl: string | null,
  episode: Pick<PodcastEpisode, "audioUrl" | "localPath">,
): boolean {
  if (playerUrl === null) return false;
  return playerUrl === episode.audioUrl || (!!episode.localPath && playerUrl === episode.localPath);
}

// In a list newest first: "next" is the older one after it, anything else the newer one before.
export function neighbourEpisode<E extends Pick<PodcastEpisode, "id">>(
  list: readonly E[],
  id: string,
  direction: "next" | "previous",
): E | null {
  const at = list.findIndex((e) => e.id === id);
  if (at < 0) return null;
  return list[direction === "next" ? at + 1 : at - 1] ?? null;
}

export function deleteNote(downloaded: number): string {
  return downloaded > 0 ? t("저장한 에피소드 {n}개도 함께 지워져요", { n: downloaded }) : "";
}
