// Built beside the page only for the browser tests: hands the page's own service instances to
// the test, which loads it as a module of the same build.
import { dialogs } from "../../src/lib/services/dialogs.svelte";
import { toasts } from "../../src/lib/services/toasts.svelte";
import { settings } from "../../src/lib/stores/settings.svelte";
import { i18n } from "../../src/lib/i18n/i18n.svelte";
import { mount } from "svelte";
import { hooks } from "../../src/lib/app/hooks";
import { nav } from "../../src/lib/stores/nav.svelte";
import ThemePicker from "../../src/lib/components/ThemePicker.svelte";
import { contextMenu } from "../../src/lib/services/contextMenu.svelte";

(window as unknown as { __probe: unknown }).__probe = { dialogs, toasts, settings, i18n, hooks, nav, contextMenu };

// Mounts a shared component on its own, above the frame, for components whose screen is not
// there yet.
(window as unknown as { __mountThemePicker: () => void }).__mountThemePicker = () => {
  const host = document.createElement("div");
  host.className = "hub-root";
  Object.assign(host.style, { position: "fixed", inset: "0", zIndex: "50", padding: "24px" });
  document.body.append(host);
  mount(ThemePicker, { target: host });
};

// The player's pieces for the player tests: its stores, and its two shared controls mounted alone.
import EqPanel from "../../src/lib/player/components/EqPanel.svelte";
import SubStyleControls from "../../src/lib/player/components/SubStyleControls.svelte";
import { equalizer } from "../../src/lib/player/equalizer.svelte";
import { player } from "../../src/lib/player/player.svelte";
import { playerActions, playerUi, shotToast } from "../../src/lib/player/actions.svelte";
import { frameTicker } from "../../src/lib/services/frameTicker";
import { autoNext } from "../../src/lib/player/folder.svelte";
import { clipExporter } from "../../src/lib/player/clip.svelte";
import { windowModes } from "../../src/lib/player/windowState.svelte";
import { osd } from "../../src/lib/services/osd.svelte";
import { videoAdjust } from "../../src/lib/player/videoAdjust.svelte";
import { bookmarks } from "../../src/lib/player/marks.svelte";

Object.assign(window as unknown as Record<string, unknown>, {
  __player: { equalizer, player, playerUi, playerActions, shotToast, frameTicker, autoNext, clipExporter, windowModes, osd, contextMenu, nav, hooks, videoAdjust, bookmarks },
  __mountPlayerPiece: (name: "eq" | "subStyle", compact = false) => {
    const host = document.createElement("div");
    host.className = "hub-root player-piece";
    Object.assign(host.style, { position: "fixed", left: "24px", top: "24px", zIndex: "50", background: "#0b0d14", padding: "16px" });
    document.body.append(host);
    if (name === "eq") mount(EqPanel, { target: host, props: { onclose: () => host.remove() } });
    else mount(SubStyleControls, { target: host, props: { compact } });
  },
});

// The shared lists for the station-view benchmark.
import { hub } from "../../src/lib/hub/hub.svelte";
import { usedCategories } from "../../src/lib/hub/edits.svelte";

Object.assign(window as unknown as Record<string, unknown>, { __hubBench: { hub, usedCategories, settings } });

// The video hole for its browser test.
import { closeAllHoles, videoHole } from "../../src/lib/hub/hole";

Object.assign(window as unknown as Record<string, unknown>, { __hole: { closeAllHoles, videoHole } });

// The reorder action and the monogram picture for their browser test, mounted on a bare host.
import Monogram from "../../src/lib/components/Monogram.svelte";
import { moveBeside, reorder, type ReorderOptions } from "../../src/lib/reorder";

Object.assign(window as unknown as Record<string, unknown>, {
  __reorder: {
    moveBeside,
    // A row or column of buttons whose order the test reads back from `order`.
    mountList(ids: string[], axis: string) {
      const state = { order: [...ids], moves: [] as unknown[], enabled: true };
      const host = document.createElement("div");
      host.id = "reorder-host";
      Object.assign(host.style, {
        position: "fixed", left: "20px", top: "20px", zIndex: "60", display: "flex", gap: "0",
        flexDirection: axis === "y" ? "column" : "row", background: "#222",
      });
      const draw = () => {
        host.replaceChildren(
          ...state.order.map((id) => {
            const item = document.createElement("div");
            item.dataset.reorderId = id;
            Object.assign(item.style, { display: "flex", width: "100px", height: "40px", boxSizing: "border-box", border: "1px solid #555", color: "#fff" });
            const button = document.createElement("button");
            button.textContent = id;
            Object.assign(button.style, { width: "70px", height: "38px" });
            button.onclick = () => state.moves.push(`click ${id}`);
            const heart = document.createElement("span");
            heart.className = "heart";
            heart.textContent = "♥";
            item.append(button, heart);
            return item;
          }),
        );
      };
      draw();
      document.body.append(host);
      const options: ReorderOptions = {
        axis,
        enabled: () => state.enabled,
        move: (id, target, after) => {
          state.moves.push([id, target, after]);
          state.order = moveBeside(state.order, id, target, after);
          draw();
        },
      };
      const action = reorder(host, options);
      return Object.assign(state, { action });
    },
    mountMonogram(props: Record<string, unknown>) {
      const host = document.createElement("div");
      host.className = "mg-host";
      Object.assign(host.style, { position: "fixed", left: "300px", top: "20px", zIndex: "60" });
      document.body.append(host);
      mount(Monogram, { target: host, props: props as { name: string } });
    },
  },
});

// The settings search for its benchmark.
import { searchRows } from "../../src/settings/catalog";

Object.assign(window as unknown as Record<string, unknown>, { __settingsBench: { searchRows, i18n } });

// The key map, palette, menus and subtitle cards for their browser tests.
import { aiSubs } from "../../src/lib/player/aiSubs.svelte";
import { subSearch } from "../../src/lib/player/subSearch.svelte";
import { sleepTimer } from "../../src/lib/player/sleep.svelte";
import { wordAt } from "../../src/lib/player/subtitleCopy";
import { buildEntries, groupEntries } from "../../src/palette/entries";
import { paletteSource } from "../../src/palette/source";
import { fuzzyFilter } from "../../src/lib/search/fuzzy";
import { subLines } from "../../src/lib/player/subtitles.svelte";

Object.assign(window as unknown as Record<string, unknown>, {
  __keys: { aiSubs, subSearch, sleepTimer, hub, wordAt, buildEntries, groupEntries, paletteSource, fuzzyFilter, subLines },
});

// The radio and live lists' filters for the screens' benchmark.
import { kboxList } from "../../src/radio/radio";
import { shownChannels, sortByNumber } from "../../src/live/live";

Object.assign(window as unknown as Record<string, unknown>, { __screenBench: { kboxList, shownChannels, sortByNumber } });

// The music library's grouping and sorts for the music benchmark.
import { groupLibrary, sortAlbums, sortArtists, sortSongs } from "../../src/lib/music/library";

Object.assign(window as unknown as Record<string, unknown>, { __musicBench: { groupLibrary, sortAlbums, sortArtists, sortSongs } });
// The home screen's values and the videos list for their benchmark.
import { homeValues } from "../../src/home/homeValues";
import { shownEntries } from "../../src/videos/videos.svelte";

Object.assign(window as unknown as Record<string, unknown>, { __homeBench: { homeValues, shownEntries } });
