// The window modes a media player needs: full screen, always on top and the mini player, with
// the sizes and places they use. Every switch changes the store first, so buttons answer at once;
// a failed shell operation is followed by a refresh from the window's real state.
import { BackendApi, inShell, shellOp } from "../api/backend";
import { runCloseFlush } from "../app/hooks";
import { nav as navStore } from "../stores/nav.svelte";
import { playerUi as uiStore, type PlayerUi } from "./actions.svelte";
import { player as playerStore } from "./player.svelte";

export interface Size {
  width: number;
  height: number;
}
export interface Point {
  x: number;
  y: number;
}
export interface Monitor {
  position: Point;
  size: Size;
  scaleFactor?: number;
  workArea?: { position: Point; size: Size };
}

// What the modes need of the shell; every size and position is in physical pixels.
export interface WindowShell {
  isFullscreen(): Promise<boolean>;
  isMaximized(): Promise<boolean>;
  isOnTop(): Promise<boolean>;
  setFullscreen(on: boolean): Promise<unknown>;
  maximize(): Promise<unknown>;
  unmaximize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  minimize(): Promise<unknown>;
  setOnTop(on: boolean): Promise<unknown>;
  innerSize(): Promise<Size>;
  outerPosition(): Promise<Point>;
  setSize(size: Size): Promise<unknown>;
  setPosition(point: Point): Promise<unknown>;
  setMinSize(size: Size): Promise<unknown>;
  monitor(): Promise<Monitor | null>;
  scaleFactor(): Promise<number>;
  close(): Promise<unknown>;
  onResize(handler: () => void): () => void;
  // The backend's own full screen (which also keeps the window's placement) and placement hold.
  backendFullscreen(on: boolean): Promise<unknown>;
  hold(on: boolean): Promise<unknown>;
}

export const NORMAL_MIN = { width: 480, height: 300 };
export const MINI_MIN = { width: 320, height: 180 };
export const MINI_SIZE = { width: 480, height: 270 };
export const MINI_OFFSET = { x: 512, y: 302 };

interface SavedWindow {
  size: Size;
  position: Point;
  maximized: boolean;
  fullscreen: boolean;
  onTop: boolean;
}

export interface ModeDeps {
  shell: WindowShell;
  inShell: boolean;
  mini: { get(): boolean; set(on: boolean): void };
  ui: PlayerUi;
  saveProgress: () => void | Promise<void>;
  // What the close buttons send before the window goes (a key still waiting for its timer).
  flush: () => Promise<void>;
}

export class WindowModes {
  fullscreen = $state(false);
  maximized = $state(false);
  onTop = $state(false);
  #saved: SavedWindow | null = null;
  #chain: Promise<void> = Promise.resolve();

  constructor(private readonly d: ModeDeps) {}

  async refresh(): Promise<void> {
    if (!this.d.inShell) return;
    try {
      const [fullscreen, maximized, onTop] = await Promise.all([
        this.d.shell.isFullscreen(),
        this.d.shell.isMaximized(),
        this.d.shell.isOnTop(),
      ]);
      this.fullscreen = fullscreen;
      this.maximized = maximized;
      this.onTop = onTop;
    } catch {
      // the store keeps what it had
    }
  }

  track(): () => void {
    void this.refresh();
    if (!this.d.inShell) return () => {};
    return this.d.shell.onResize(() => void this.refresh());
  }

  async setFullscreen(on: boolean): Promise<void> {
    this.fullscreen = on;
    if (!this.d.inShell) return;
    try {
      await this.d.shell.backendFullscreen(on);
    } catch {
      // The backend's full screen is not there yet, or failed: the shell's own one.
      try {
        await this.d.shell.setFullscreen(on);
      } catch {
        // corrected below
      }
      await this.refresh();
    }
  }

  async setOnTop(on: boolean): Promise<void> {
    this.onTop = on;
    if (!this.d.inShell) return;
    try {
      await this.d.shell.setOnTop(on);
    } catch {
      await this.refresh();
    }
  }

  toggleOnTop(): Promise<void> {
    return this.setOnTop(!this.onTop);
  }

  async minimize(): Promise<void> {
    if (this.d.inShell) await this.d.shell.minimize().catch(() => {});
  }

  async toggleMaximize(): Promise<void> {
    this.maximized = !this.maximized;
    if (!this.d.inShell) return;
    try {
      await this.d.shell.toggleMaximize();
    } catch {
      await this.refresh();
    }
  }

  async closeWindow(): Promise<void> {
    try {
      await this.d.saveProgress();
    } catch {
      // closing matters more than the last position
    }
    await this.d.flush().catch(() => {});
    if (this.d.inShell) await this.d.shell.close().catch(() => {});
  }

  #append(step: () => Promise<void>): Promise<void> {
    this.#chain = this.#chain.then(step, step);
    return this.#chain;
  }

  enterMini(): Promise<void> {
    if (this.d.mini.get()) return this.#chain;
    this.d.mini.set(true);
    this.d.ui.panel = "none";
    this.d.ui.miniHover = true;
    if (!this.d.inShell) return this.#chain;
    return this.#append(async () => {
      const shell = this.d.shell;
      try {
        await shell.hold(true).catch(() => {});
        const [fullscreen, maximized, onTop] = await Promise.all([
          shell.isFullscreen(),
          shell.isMaximized(),
          shell.isOnTop(),
        ]);
        if (fullscreen) await shell.setFullscreen(false);
        if (maximized) await shell.unmaximize();
        const [size, position] = await Promise.all([shell.innerSize(), shell.outerPosition()]);
        this.#saved = { size, position, maximized, fullscreen, onTop };
        this.fullscreen = false;
        const scale = await shell.scaleFactor().catch(() => 1);
        await shell.setMinSize(physical(MINI_MIN, scale));
        await shell.setSize(physical(MINI_SIZE, scale));
        await shell.setOnTop(true);
        this.onTop = true;
        const monitor = await shell.monitor();
        if (monitor) await shell.setPosition(miniCorner(monitor));
      } catch (error) {
        console.warn("enterMini failed", error);
      }
    });
  }

  exitMini(): Promise<void> {
    if (!this.d.mini.get()) return this.#chain;
    this.d.mini.set(false);
    this.d.ui.miniHover = false;
    this.d.ui.poke();
    if (!this.d.inShell) return this.#chain;
    return this.#append(async () => {
      const shell = this.d.shell;
      const saved = this.#saved;
      this.#saved = null;
      try {
        const scale = await shell.scaleFactor().catch(() => 1);
        const onTop = saved?.onTop ?? false;
        await shell.setOnTop(onTop);
        this.onTop = onTop;
        // The size before the larger minimum: a minimum above the mini window's size makes GTK
        // resize the window itself, and the restore's resize asked right after it was at times
        // lost under load (the window stayed at the minimum).
        if (saved) await shell.setSize(saved.size);
        await shell.setMinSize(physical(NORMAL_MIN, scale));
        if (saved) {
          await shell.setPosition(saved.position);
          if (saved.maximized) await shell.maximize();
          if (saved.fullscreen) {
            await shell.setFullscreen(true);
            this.fullscreen = true;
          }
        }
      } catch (error) {
        console.warn("exitMini failed", error);
      }
      await shell.hold(false).catch(() => {});
    });
  }

  toggleFullscreen(): Promise<void> {
    if (this.d.mini.get()) return this.exitMini();
    return this.setFullscreen(!this.fullscreen);
  }

  // Escape after the open panel had its turn: leave full screen.
  escape(): void {
    if (this.fullscreen) void this.setFullscreen(false);
  }
}

const physical = (size: Size, scale: number): Size => ({
  width: Math.round(size.width * scale),
  height: Math.round(size.height * scale),
});

// The mini window's physical top-left corner: 32 logical pixels from the work area's corner.
export function miniCorner(monitor: Monitor): Point {
  const scale = monitor.scaleFactor || 1;
  const area = monitor.workArea ?? { position: monitor.position, size: monitor.size };
  return {
    x: area.position.x + area.size.width - Math.round(MINI_OFFSET.x * scale),
    y: area.position.y + area.size.height - Math.round(MINI_OFFSET.y * scale),
  };
}

const op = <T>(name: string, args: Record<string, unknown> = {}) => shellOp<T>("window", name, args);

export const shellWindow: WindowShell = {
  isFullscreen: () => op<boolean>("is_fullscreen"),
  isMaximized: () => op<boolean>("is_maximized"),
  isOnTop: () => op<boolean>("is_always_on_top"),
  setFullscreen: (on) => op("set_fullscreen", { value: on }),
  maximize: () => op("maximize"),
  unmaximize: () => op("unmaximize"),
  toggleMaximize: () => op("toggle_maximize"),
  minimize: () => op("minimize"),
  setOnTop: (on) => op("set_always_on_top", { value: on }),
  innerSize: () => op<Size>("inner_size"),
  outerPosition: () => op<Point>("outer_position"),
  setSize: (size) => op("set_size", { ...size }),
  setPosition: (point) => op("set_position", { ...point }),
  setMinSize: (size) => op("set_min_size", { ...size }),
  monitor: () => op<Monitor | null>("current_monitor"),
  scaleFactor: () => op<number>("scale_factor"),
  close: () => op("close"),
  onResize: (handler) => {
    window.addEventListener("resize", handler);
    return () => window.removeEventListener("resize", handler);
  },
  backendFullscreen: (on) => BackendApi.window.setFullscreen(on),
  hold: (on) => BackendApi.window.hold(on),
};

export const windowModes = new WindowModes({
  shell: shellWindow,
  inShell,
  mini: { get: () => navStore.mini, set: (on) => (navStore.mini = on) },
  ui: uiStore,
  saveProgress: () => playerStore.saveProgress(true),
  flush: () => runCloseFlush(),
});
