// Built beside the page only for the browser tests: hands the page's own service instances to
// the test, which loads it as a module of the same build.
import { dialogs } from "../../src/lib/services/dialogs.svelte";
import { toasts } from "../../src/lib/services/toasts.svelte";
import { settings } from "../../src/lib/stores/settings.svelte";
import { i18n } from "../../src/lib/i18n/i18n.svelte";

(window as unknown as { __probe: unknown }).__probe = { dialogs, toasts, settings, i18n };
