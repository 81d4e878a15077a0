// The second text line of a video card.
import type { HistoryEntry } from "../lib/api/types";
import { timeLeft } from "../lib/format";
import { t } from "../lib/i18n/i18n.svelte";
import { isWatched } from "../lib/player/folder.svelte";

export function cardLine(entry: Pick<HistoryEntry, "position" | "duration" | "source">): string {
  if (!(entry.duration > 0)) return entry.source ?? "";
  if (isWatched(entry.position, entry.duration)) return t("다 봤어요");
  return timeLeft(entry.duration - entry.position) || t("처음부터");
}
