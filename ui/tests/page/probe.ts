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

(window as unknown as { __probe: unknown }).__probe = { dialogs, toasts, settings, i18n, hooks, nav };

// Mounts a shared component on its own, above the frame, for components whose screen is not
// there yet.
(window as unknown as { __mountThemePicker: () => void }).__mountThemePicker = () => {
  const host = document.createElement("div");
  host.className = "hub-root";
  Object.assign(host.style, { position: "fixed", inset: "0", zIndex: "50", padding: "24px" });
  document.body.append(host);
  mount(ThemePicker, { target: host });
};
