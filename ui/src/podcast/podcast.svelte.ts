// The podcast screen's rules, apart from the components for tests.
import type { KboxPodcast, PodcastEpisode, PodcastShow, PodcastShowPatch } from "../lib/api/types";
import { AUTO_DOWNLOAD_CHOICES, CLEANUP_CHOICES, isNewEpisode, isPlayingEpisode, nextChoice, nextSpeed } from "../lib/app/trackers/podcastRules";

export const ALL = "전체";
export const ROW_LIMIT = 30;
export const CATALOGUE_LIMIT = 40;
export const CONFIRM_MS = 3000;
export const LONG_DESCRIPTION = 90;

// Remote descriptions are text: tags become spaces, and the text is set as text.
export function plainText(html: string): string {
  return (html ?? "")
    .replace(/<[^>]*>/g, " ")
    .replace(/&nbsp;/gi, " ")
    .replace(/\s+/g, " ")
    .trim();
}

// A title split for the art tile: the first word on one line, the rest on the next.
export function titleLines(title: string): [string, string] {
  const words = (title ?? "").trim().split(/\s+/);
  return [words[0] ?? "", words.slice(1).join(" ")];
}

export const nextShowSpeed = (speed: number | undefined) => nextSpeed(speed && speed > 0 ? speed : 1);
export const nextAutoDownload = (n: number) => nextChoice(AUTO_DOWNLOAD_CHOICES, n);
export const nextCleanup = (n: number) => nextChoice(CLEANUP_CHOICES, n);

export type RowState = "playing" | "new" | "played" | "none";

export interface RowFlags {
  playing: boolean;
  isNew: boolean;
  inProgress: boolean;
  status: RowState;
}

export function rowFlags(
  episode: PodcastEpisode,
  index: number,
  show: Pick<PodcastShow, "newCount">,
  player: { url: string | null; idle: boolean },
): RowFlags {
  const playing = !player.idle && isPlayingEpisode(player.url, episode);
  const isNew = isNewEpisode(episode, index, show);
  const inProgress = !episode.played && episode.position > 0 && episode.duration > 0;
  const status: RowState = playing ? "playing" : isNew ? "new" : episode.played ? "played" : "none";
  return { playing, isNew, inProgress, status };
}

// The newest unplayed episode, else the newest.
export const latestEpisode = (episodes: readonly PodcastEpisode[]) => episodes.find((e) => !e.played) ?? episodes[0] ?? null;

export function catalogueGenres(entries: readonly KboxPodcast[]): string[] {
  const seen = new Set<string>();
  for (const e of entries) if (e.genre && e.genre.trim() !== "") seen.add(e.genre);
  return [ALL, ...seen];
}

// Patches of one show's settings: applied at once; an answer or a failure counts only for the
// newest patch of its show, and a failure puts back only that patch's own fields.
export interface PatchDeps {
  shows: () => readonly PodcastShow[];
  patch: (show: Partial<PodcastShow> & { feedUrl: string }) => void;
  send: (feedUrl: string, patch: PodcastShowPatch) => Promise<unknown>;
  failed: () => void;
}

export class ShowPatches {
  #latest = new Map<string, number>();
  #seq = 0;

  constructor(private readonly d: PatchDeps) {}

  async update(feedUrl: string, patch: PodcastShowPatch): Promise<void> {
    const show = this.d.shows().find((s) => s.feedUrl === feedUrl);
    if (!show) return;
    const old = Object.fromEntries(Object.keys(patch).map((k) => [k, show[k as keyof PodcastShow]])) as Partial<PodcastShow>;
    const mine = ++this.#seq;
    this.#latest.set(feedUrl, mine);
    this.d.patch({ ...(patch as Partial<PodcastShow>), feedUrl });
    let answer: unknown;
    try {
      answer = await this.d.send(feedUrl, patch);
    } catch {
      if (this.#latest.get(feedUrl) === mine) this.d.patch({ ...old, feedUrl });
      this.d.failed();
      return;
    }
    if (this.#latest.get(feedUrl) !== mine) return;
    if (answer && typeof answer === "object" && (answer as PodcastShow).feedUrl === feedUrl) this.d.patch(answer as PodcastShow);
  }
}

// A press that asks first: the second press within the time does it; one asks at a time.
export class AskTwice {
  asking = $state<string | null>(null);
  #timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly ms = CONFIRM_MS) {}

  press(id: string, run: () => void): void {
    clearTimeout(this.#timer);
    if (this.asking === id) {
      this.asking = null;
      run();
      return;
    }
    this.asking = id;
    this.#timer = setTimeout(() => (this.asking = null), this.ms);
  }

  dispose(): void {
    clearTimeout(this.#timer);
  }
}
