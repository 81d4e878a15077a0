// The music library as the page sees it: the songs inside the chosen folders, refreshed by scans.
import { BackendApi, inShell } from "../api/backend";
import type { MusicLibrary, MusicScanProgress } from "../api/types";
import { settings } from "../stores/settings.svelte";
import { fileKey, groupLibrary, inFolders, type Song } from "./library";

export interface MusicBackend {
  inShell: boolean;
  library(): Promise<MusicLibrary>;
  defaultFolder(): Promise<string | null>;
  scan(folders: string[]): Promise<MusicLibrary>;
  onScan(handler: (progress: MusicScanProgress) => void): Promise<unknown>;
  folders(): string[];
  setFolders(folders: string[]): Promise<void>;
  now(): number;
}

const RESCAN_AFTER_MS = 60_000;

export class MusicStore {
  songs = $state.raw<Song[]>([]);
  readonly lib = $derived(groupLibrary(this.songs));
  status = $state<"idle" | "ready" | "error">("idle");
  scanning = $state(false);
  progress = $state.raw<MusicScanProgress | null>(null);
  defaultFolder = $state<string | null>(null);

  #lastScan = 0;
  #load: Promise<void> | null = null;
  #scan: Promise<void> | null = null;
  #subscribed = false;

  constructor(private readonly deps: MusicBackend) {}

  get folders(): string[] {
    return this.deps.folders();
  }

  async load(): Promise<void> {
    this.#load ??= this.#loadOnce();
    await this.#load;
    if (this.folders.length > 0 && this.deps.now() - this.#lastScan > RESCAN_AFTER_MS) void this.rescan();
  }

  async #loadOnce(): Promise<void> {
    if (!this.deps.inShell) {
      this.status = "ready";
      return;
    }
    try {
      const [library, folder] = await Promise.all([
        this.deps.library(),
        this.deps.defaultFolder().catch(() => null),
      ]);
      this.defaultFolder = folder ?? null;
      this.songs = inFolders(library.songs ?? [], this.folders);
      this.status = "ready";
    } catch {
      this.status = "error";
    }
  }

  rescan(): Promise<void> {
    if (!this.deps.inShell) return Promise.resolve();
    this.#scan ??= this.#scanOnce().finally(() => {
      this.scanning = false;
      this.progress = null;
      this.#scan = null;
    });
    return this.#scan;
  }

  async #scanOnce(): Promise<void> {
    this.scanning = true;
    if (!this.#subscribed) {
      this.#subscribed = true;
      await this.deps
        .onScan((p) => {
          this.progress = p.stage === "done" ? null : p;
        })
        .catch(() => (this.#subscribed = false));
    }
    try {
      const result = await this.deps.scan(this.folders);
      this.songs = inFolders(result.songs ?? [], this.folders);
      this.#lastScan = this.deps.now();
      this.status = "ready";
    } catch {
      if (this.status === "idle") this.status = "error";
    }
  }

  async addFolder(path: string): Promise<void> {
    // Compared as files are: exactly on POSIX paths, without case or separators on Windows ones.
    const key = fileKey(path);
    if (this.folders.some((f) => fileKey(f) === key)) return;
    await this.deps.setFolders([...this.folders, path]);
    await this.rescan();
  }

  async removeFolder(path: string): Promise<void> {
    await this.deps.setFolders(this.folders.filter((f) => f !== path));
    this.songs = inFolders(this.songs, this.folders);
    void this.rescan();
  }
}

export const music = new MusicStore({
  inShell,
  library: () => BackendApi.music.library(),
  defaultFolder: () => BackendApi.music.defaultFolder(),
  scan: (folders) => BackendApi.music.scan(folders),
  onScan: (handler) => BackendApi.music.onScan(handler),
  folders: () => settings.value.musicFolders ?? [],
  setFolders: (musicFolders) => settings.update({ musicFolders }),
  now: () => Date.now(),
});
