// What the frame keeps fresh through the hub: the lists on mount and on view changes, the history
// after the player, the playing episode's position, failing stations, the refresh and the
// recent-files menu.
import { untrack } from "svelte";
import { BackendApi } from "../api/backend";
import type { Dispose } from "../api/types";
import { t } from "../i18n/i18n.svelte";
import type { MenuEntry } from "../services/contextMenu.svelte";
import { player as playerStore, type PlayerStore } from "../player/player.svelte";
import { nav as navStore, type Nav, type ViewId } from "../stores/nav.svelte";
import { stationFailures as failuresStore, type StationFailures } from "./edits.svelte";
import { hub as hubStore, type Hub } from "./hub.svelte";
import { play as playStore, type Play } from "./play.svelte";

const HISTORY_AFTER_PLAYER_MS = 600;
const EPISODE_SAVE_MS = 15_000;
const RECENT = 12;

export const KIND_LABELS: Record<string, () => string> = {
  video: () => t("영상"),
  audio: () => t("음악"),
  radio: () => t("라디오"),
  live: () => "TV",
  podcast: () => t("팟캐스트"),
};

export interface FrameDeps {
  hub: Hub;
  play: Play;
  player: PlayerStore;
  nav: Nav;
  failures: StationFailures;
  podcastRefresh: () => Promise<unknown>;
}

export function createHubFrame(d: FrameDeps) {
  const { hub, player, nav } = d;

  function loadLists(): Dispose {
    // A history read before the frame existed (a file played from the welcome screen) is stale.
    void hub.history.load(hub.history.status === "ready");
    void hub.podcasts.load();
    void hub.stations.load();
    void hub.channels.load();
    return () => {};
  }

  const VIEW_RELOADS: Partial<Record<ViewId, () => void>> = {
    home: () => {
      void hub.history.load(true);
      void hub.podcasts.load(true);
    },
    videos: () => void hub.history.load(true),
    podcast: () => void hub.podcasts.load(true),
    live: () => void hub.channels.load(true),
  };

  function viewReload(): Dispose {
    let first = true;
    return $effect.root(() => {
      $effect(() => {
        const view = nav.view;
        if (first) {
          first = false;
          return;
        }
        // Untracked: a load reads its own status, which would run this again.
        untrack(() => VIEW_RELOADS[view]?.());
      });
    });
  }

  function historyAfterPlayer(): Dispose {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let wasOpen = nav.playerOpen;
    let lastUrl = player.url;
    const later = () => {
      clearTimeout(timer);
      timer = setTimeout(() => void hub.history.load(true), HISTORY_AFTER_PLAYER_MS);
    };
    const stop = $effect.root(() => {
      $effect(() => {
        const open = nav.playerOpen;
        const url = player.url;
        if ((wasOpen && !open) || (open && url !== lastUrl)) untrack(later);
        wasOpen = open;
        lastUrl = url;
      });
    });
    return () => {
      clearTimeout(timer);
      stop();
    };
  }

  function episodeProgress(): Dispose {
    const timer = setInterval(() => {
      if (player.kind === "podcast" && !player.paused && !player.idle) d.play.syncEpisodeProgress();
    }, EPISODE_SAVE_MS);
    const stop = $effect.root(() => {
      $effect(() => {
        if (player.kind === "podcast" && player.eof) untrack(() => d.play.syncEpisodeProgress(true));
      });
    });
    return () => {
      clearInterval(timer);
      stop();
    };
  }

  function stationFailures(): Dispose {
    return $effect.root(() => {
      $effect(() => {
        if (player.kind !== "radio" || player.url === null) return;
        const station = hub.stations.raw.find((s) => s.streamUrl === player.url);
        if (!station) return;
        const failed = player.error !== null;
        const working = !failed && !player.loading && player.timePos > 1;
        if (failed || working) untrack(() => d.failures.mark(station.id, working));
      });
    });
  }

  function refresh(view: ViewId): void {
    if (view === "radio") void hub.stations.load(true);
    else if (view === "live") {
      void hub.channels.load(true);
      void hub.replay.load(true);
    } else if (view === "podcast") {
      d.podcastRefresh().then(
        (shows) => {
          if (Array.isArray(shows)) hub.podcasts.set(shows);
        },
        () => {},
      );
    } else {
      void hub.history.load(true);
      void hub.podcasts.load(true);
    }
  }

  function recentMenu(): MenuEntry[] {
    return hub.history.data.slice(0, RECENT).map((entry) => ({
      label: entry.title || entry.url,
      hint: KIND_LABELS[entry.kind]?.() ?? "",
      run: () => void d.play.playHistory(entry),
    }));
  }

  return { loadLists, viewReload, historyAfterPlayer, episodeProgress, stationFailures, refresh, recentMenu };
}

export const hubFrame = createHubFrame({
  hub: hubStore,
  play: playStore,
  player: playerStore,
  nav: navStore,
  failures: failuresStore,
  podcastRefresh: () => BackendApi.podcast.refresh(),
});
