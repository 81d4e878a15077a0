// The settings screen's own state, made when the screen opens and dropped when it closes.
import { BackendApi, inShell, shellOp } from "../lib/api/backend";
import { enableOnlineVideo } from "../lib/app/trackers/onlineVideo";
import type { Settings } from "../lib/api/settings";
import { hub } from "../lib/hub/hub.svelte";
import { play } from "../lib/hub/play.svelte";
import { t } from "../lib/i18n/i18n.svelte";
import { toasts } from "../lib/services/toasts.svelte";
import type { Nav } from "../lib/stores/nav.svelte";
import { settings } from "../lib/stores/settings.svelte";
import { SettingsActions, type ActionDeps } from "./actions.svelte";
import { categoryOf, groupsFor, readExpert, searchRows, writeExpert, type ShownGroup } from "./catalog";
import { keyFields, type KeyFieldId } from "./keyFields";

export class SettingsScreen {
  category = $state("general");
  query = $state("");
  expert = $state(false);
  pendingStart = $state<string | null>(null);
  keyTexts = $state<Record<KeyFieldId, string>>({ kboxApiKey: "", opensubtitlesApiKey: "" });
  readonly searching = $derived(this.query.trim() !== "");
  readonly groups: ShownGroup[] = $derived(
    this.searching ? searchRows(this.query, t) : groupsFor(this.category, this.expert, t),
  );

  constructor(
    private readonly nav: Pick<Nav, "settingsCat">,
    readonly actions: SettingsActions,
    private readonly store: { value: Settings } = settings,
  ) {
    this.category = categoryOf(nav.settingsCat).id;
    nav.settingsCat = null;
    this.expert = readExpert();
    this.#takeKeys(store.value);
  }

  // A category asked for while the screen is already shown (under the player, say) is used
  // then, and once, instead of waiting for the next opening.
  takeRequest(): void {
    const asked = this.nav.settingsCat;
    if (asked === null) return;
    this.nav.settingsCat = null;
    this.pick(asked);
  }

  #takeKeys(s: Settings): void {
    this.keyTexts = { kboxApiKey: s.kboxApiKey ?? "", opensubtitlesApiKey: s.opensubtitlesApiKey ?? "" };
  }

  pick(category: string): void {
    this.category = categoryOf(category).id;
    this.query = "";
  }

  setExpert(expert: boolean): void {
    this.expert = expert;
    writeExpert(expert);
  }

  typeKey(id: KeyFieldId, text: string): void {
    this.keyTexts = { ...this.keyTexts, [id]: text };
    keyFields.type(id, text);
  }

  // An imported backup: the store takes the record and the key fields its keys; a key still
  // waiting for its timer would overwrite the imported one.
  adoptImport(record: Settings): void {
    keyFields.cancel();
    settings.adopt(record);
    this.#takeKeys(this.store.value);
  }

  async reload(): Promise<void> {
    keyFields.cancel();
    await settings.load();
    this.#takeKeys(this.store.value);
  }
}

// Every episode held by the hub forgets its downloaded file, and the shows are asked again.
function forgetDownloads(): void {
  hub.episodes = Object.fromEntries(
    Object.entries(hub.episodes).map(([feed, list]) => [feed, list.map(({ localPath: _, ...episode }) => episode)]),
  );
  void hub.podcasts.load(true);
}

export function actionDeps(adopt: (record: Settings) => void, reload: () => Promise<void>): ActionDeps {
  return {
    inShell,
    t,
    toast: (text) => toasts.show(text),
    assoc: { status: () => BackendApi.assoc.status(), unregister: () => BackendApi.assoc.unregister() },
    setupFileAssociation: () => play.setupFileAssociation(),
    dialogs: {
      save: (options) => shellOp("dialog", "save", options),
      open: (options) => shellOp("dialog", "open", options),
    },
    backup: { export: (path) => BackendApi.backup.export(path), import: (path) => BackendApi.backup.import(path) },
    adoptImport: adopt,
    reloadSettings: reload,
    storage: { usage: () => BackendApi.storage.usage(), clear: (kind) => BackendApi.storage.clear(kind) },
    afterPodcastsCleared: forgetDownloads,
    history: { clear: () => BackendApi.history.clear(), emptyList: () => hub.history.set([]) },
    ytdlp: {
      status: () => BackendApi.ytdlp.status(),
      onProgress: (handler) => BackendApi.ytdlp.onProgress(handler),
      enable: enableOnlineVideo,
    },
    now: () => new Date(),
  };
}
