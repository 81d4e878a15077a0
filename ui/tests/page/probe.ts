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
import { playerActions, playerUi } from "../../src/lib/player/actions.svelte";
import { frameTicker } from "../../src/lib/services/frameTicker";
import { autoNext } from "../../src/lib/player/folder.svelte";
import { clipExporter } from "../../src/lib/player/clip.svelte";
import { windowModes } from "../../src/lib/player/windowState.svelte";
import { osd } from "../../src/lib/services/osd.svelte";

Object.assign(window as unknown as Record<string, unknown>, {
  __player: { equalizer, player, playerUi, playerActions, frameTicker, autoNext, clipExporter, windowModes, osd, contextMenu, nav, hooks },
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
