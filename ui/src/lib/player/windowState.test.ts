import { describe, expect, it } from "vitest";
import { PlayerUi } from "./actions.svelte";
import { miniCorner, WindowModes, type Monitor, type WindowShell } from "./windowState.svelte";
import type { PlayerStore } from "./player.svelte";

// A window that answers every operation late, after a macrotask, and keeps its own state.
class LateShell implements WindowShell {
  log: string[] = [];
  fullscreen = false;
  maximized = false;
  onTop = false;
  size = { width: 1280, height: 800 };
  normal = { width: 1280, height: 800 };
  position = { x: 100, y: 50 };
  min = { width: 480, height: 300 };
  scale = 1;
  monitorValue: Monitor | null = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1, workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } } };
  failBackend = true;
  failHold = true;
  #late<T>(name: string, run: () => T): Promise<T> {
    this.log.push(name);
    return new Promise((resolve) => setTimeout(() => resolve(run()), 1));
  }
  isFullscreen = () => this.#late("isFullscreen", () => this.fullscreen);
  isMaximized = () => this.#late("isMaximized", () => this.maximized);
  isOnTop = () => this.#late("isOnTop", () => this.onTop);
  setFullscreen = (on: boolean) => this.#late(`setFullscreen ${on}`, () => void (this.fullscreen = on));
  maximize = () => this.#late("maximize", () => {
    this.normal = this.size;
    this.maximized = true;
    this.size = { width: 1920, height: 1040 };
  });
  unmaximize = () => this.#late("unmaximize", () => {
    this.maximized = false;
    this.size = this.normal;
  });
  toggleMaximize = () => (this.maximized ? this.unmaximize() : this.maximize());
  minimize = () => this.#late("minimize", () => {});
  setOnTop = (on: boolean) => this.#late(`setOnTop ${on}`, () => void (this.onTop = on));
  innerSize = () => this.#late("innerSize", () => ({ ...this.size }));
  outerPosition = () => this.#late("outerPosition", () => ({ ...this.position }));
  setSize = (s: { width: number; height: number }) => this.#late(`setSize ${s.width}x${s.height}`, () => void (this.size = s));
  setPosition = (p: { x: number; y: number }) => this.#late(`setPosition ${p.x},${p.y}`, () => void (this.position = p));
  setMinSize = (s: { width: number; height: number }) => this.#late(`setMinSize ${s.width}x${s.height}`, () => void (this.min = s));
  monitor = () => this.#late("monitor", () => this.monitorValue);
  scaleFactor = () => this.#late("scaleFactor", () => this.scale);
  close = () => this.#late("close", () => {});
  onResize = () => () => {};
  backendFullscreen = (on: boolean) =>
    this.failBackend ? Promise.reject("window_set_fullscreen is not available yet") : this.setFullscreen(on);
  hold = (on: boolean) => {
    this.log.push(`hold ${on}`);
    return this.failHold ? Promise.reject("window_state_hold is not available yet") : Promise.resolve(null);
  };
}

function setup() {
  const shell = new LateShell();
  let mini = false;
  const player = { paused: true, idle: true, eof: false, error: null, loading: false, stage: null } as unknown as PlayerStore;
  const ui = new PlayerUi(player, () => 0);
  let saved = 0;
  const flushes: string[] = [];
  const modes = new WindowModes({
    shell,
    inShell: true,
    mini: { get: () => mini, set: (on) => (mini = on) },
    ui,
    saveProgress: () => void saved++,
    flush: async () => void flushes.push(shell.log.includes("close") ? "after close" : "before close"),
  });
  return { shell, modes, ui, isMini: () => mini, saves: () => saved, flushes };
}

describe("window modes", () => {
  it("puts the mini window 32 px from the work area's corner, and at 150 % 768 and 453 px in", () => {
    const area = { position: { x: 0, y: 0 }, size: { width: 2880, height: 1620 } };
    expect(miniCorner({ position: area.position, size: area.size, scaleFactor: 1.5, workArea: area })).toEqual({ x: 2880 - 768, y: 1620 - 453 });
    expect(miniCorner({ position: { x: 1920, y: 0 }, size: { width: 1920, height: 1080 } })).toEqual({ x: 1920 + 1920 - 512, y: 1080 - 302 });
  });

  it("enters from a maximized window, remembers the normal size, and maximizes again on the way back", async () => {
    const { shell, modes, ui, isMini } = setup();
    await shell.maximize();
    ui.panel = "subs";
    const entered = modes.enterMini();
    expect(isMini()).toBe(true);
    expect(ui.panel).toBe("none");
    expect(ui.miniHover).toBe(true);
    await entered;
    expect(shell.size).toEqual({ width: 480, height: 270 });
    expect(shell.min).toEqual({ width: 320, height: 180 });
    expect(shell.position).toEqual({ x: 1920 - 512, y: 1040 - 302 });
    expect(shell.onTop).toBe(true);
    expect(modes.onTop).toBe(true);
    await modes.exitMini();
    expect(shell.maximized).toBe(true);
    expect(shell.normal).toEqual({ width: 1280, height: 800 });
    expect(shell.onTop).toBe(false);
    expect(shell.min).toEqual({ width: 480, height: 300 });
    expect(shell.log.filter((l) => l.startsWith("hold"))).toEqual(["hold true", "hold false"]);
  });

  it("leaves full screen through the shell on entering, and restores it with the size and place", async () => {
    const { shell, modes } = setup();
    shell.fullscreen = true;
    shell.onTop = true;
    await modes.enterMini();
    expect(shell.fullscreen).toBe(false);
    expect(modes.fullscreen).toBe(false);
    await modes.exitMini();
    expect(shell.fullscreen).toBe(true);
    expect(modes.fullscreen).toBe(true);
    expect(shell.size).toEqual({ width: 1280, height: 800 });
    expect(shell.position).toEqual({ x: 100, y: 50 });
    expect(shell.onTop).toBe(true);
  });

  it("runs enter, exit and enter strictly in order", async () => {
    const { shell, modes } = setup();
    const first = modes.enterMini();
    expect(modes.enterMini()).toBe(first);
    void modes.exitMini();
    const last = modes.enterMini();
    await last;
    const sizes = shell.log.filter((l) => l.startsWith("setSize"));
    expect(sizes).toEqual(["setSize 480x270", "setSize 1280x800", "setSize 480x270"]);
    const reads = shell.log.filter((l) => l === "innerSize");
    expect(reads).toHaveLength(2);
    expect(shell.log.filter((l) => l.startsWith("hold"))).toEqual(["hold true", "hold false", "hold true"]);
  });

  it("falls back to the shell's full screen and refreshes when the backend's is not there", async () => {
    const { shell, modes } = setup();
    await modes.setFullscreen(true);
    expect(shell.fullscreen).toBe(true);
    expect(modes.fullscreen).toBe(true);
    shell.failBackend = false;
    await modes.setFullscreen(false);
    expect(shell.fullscreen).toBe(false);
  });

  it("toggleFullscreen in the mini player only leaves it; escape leaves full screen", async () => {
    const { modes, isMini, shell } = setup();
    await modes.enterMini();
    await modes.toggleFullscreen();
    expect(isMini()).toBe(false);
    expect(shell.fullscreen).toBe(false);
    await modes.setFullscreen(true);
    modes.escape();
    await new Promise((r) => setTimeout(r, 20));
    expect(modes.fullscreen).toBe(false);
  });

  it("saves the position and sends a waiting key before closing", async () => {
    const { modes, shell, saves, flushes } = setup();
    await modes.closeWindow();
    expect(saves()).toBe(1);
    expect(flushes).toEqual(["before close"]);
    expect(shell.log).toContain("close");
  });
});
