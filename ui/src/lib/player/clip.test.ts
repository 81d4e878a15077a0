import { beforeAll, describe, expect, it, vi } from "vitest";
import type { ClipMode, ClipProgress, ClipResult } from "../api/types";
import { i18n } from "../i18n/i18n.svelte";
import { ClipExporter, type ClipDeps } from "./clip.svelte";
import type { PlayerStore } from "./player.svelte";

beforeAll(() => i18n.set("ko"));

type Player = Pick<PlayerStore, "abLoopA" | "abLoopB" | "url" | "isLive">;

function setup(player: Partial<Player> = {}) {
  let emit: (p: ClipProgress) => void = () => {};
  let finish: { resolve: (r: ClipResult) => void; reject: (e: unknown) => void } | null = null;
  const osd: string[] = [];
  const toasts: Array<{ text: string; action?: { label: string; run: () => void }; ms?: number }> = [];
  const stop = vi.fn();
  const deps: ClipDeps = {
    player: { abLoopA: 10, abLoopB: 40, url: "/media/v/film.mkv", isLive: false, ...player } as unknown as PlayerStore,
    osd: { show: (_kind: string, text: string) => void osd.push(text), clear: () => void osd.push("(cleared)") } as unknown as ClipDeps["osd"],
    toasts: { show: (text, action, ms) => (toasts.push({ text, action, ms }), 1) },
    exportClip: vi.fn(
      (_path: string, _start: number, _end: number, _mode: ClipMode) =>
        new Promise<ClipResult>((resolve, reject) => (finish = { resolve, reject })),
    ),
    onProgress: vi.fn(async (handler: (p: ClipProgress) => void) => {
      emit = handler;
      return stop;
    }),
    reveal: vi.fn(async () => null),
    inShell: true,
  };
  const exporter = new ClipExporter(deps);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { deps, exporter, osd, toasts, stop, emit: (p: ClipProgress) => emit(p), finish: () => finish!, settle };
}

const progress = (mode: ClipMode, value: number, done = false): ClipProgress =>
  ({ id: 1, mode, progress: value, done, path: null, error: null }) as unknown as ClipProgress;

describe("the clip exporter", () => {
  it("runs one export at a time, follows only its own mode's progress, and says where the file went", async () => {
    const { deps, exporter, osd, toasts, stop, emit, finish, settle } = setup();
    const first = exporter.export("mp4");
    await settle();
    expect(exporter.busy).toBe(true);
    await exporter.export("gif");
    expect(deps.exportClip).toHaveBeenCalledOnce();
    expect(deps.exportClip).toHaveBeenCalledWith("/media/v/film.mkv", 10, 40, "mp4");
    emit(progress("gif", 0.9));
    emit(progress("mp4", 0.424));
    emit(progress("mp4", 1, true));
    expect(exporter.progress).toBeCloseTo(0.424, 5);
    expect(osd).toEqual(["MP4 클립 저장 중…", "MP4 클립 저장 중 42%"]);
    finish().resolve({ id: 1, path: "/media/v/film 00-10.mp4", size: 1, mode: "mp4", elapsedMs: 1, encoder: "x" } as unknown as ClipResult);
    await first;
    expect(osd.at(-1)).toBe("MP4 클립을 저장했어요");
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatchObject({ text: "저장했어요 · film 00-10.mp4", ms: 6000 });
    toasts[0]!.action!.run();
    expect(deps.reveal).toHaveBeenCalledWith("/media/v/film 00-10.mp4");
    expect(stop).toHaveBeenCalledOnce();
    expect([exporter.busy, exporter.progress]).toEqual([false, 0]);
  });

  it.each([
    ["the backend's text", "구간이 너무 짧아요", "구간을 저장하지 못했어요 — 구간이 너무 짧아요"],
    ["anything else", new Error("boom"), "구간을 저장하지 못했어요"],
  ])("says a failure with %s in its toast and clears the message", async (_what, error, text) => {
    const { exporter, osd, toasts, stop, finish, settle } = setup();
    const console_ = vi.spyOn(console, "error").mockImplementation(() => {});
    const running = exporter.export("copy");
    await settle();
    finish().reject(error);
    await running;
    expect(osd.at(-1)).toBe("(cleared)");
    expect(toasts).toEqual([{ text, action: undefined, ms: 6000 }]);
    expect(stop).toHaveBeenCalledOnce();
    expect(exporter.busy).toBe(false);
    console_.mockRestore();
  });

  it("goes on without progress when it cannot listen", async () => {
    const { deps, exporter, finish, settle } = setup();
    deps.onProgress = vi.fn(async () => Promise.reject(new Error("no events")));
    const running = exporter.export("copy");
    await settle();
    finish().resolve({ id: 1, path: "/media/v/c.mkv", size: 1, mode: "copy", elapsedMs: 1, encoder: "copy" } as unknown as ClipResult);
    await running;
    expect(deps.exportClip).toHaveBeenCalledOnce();
    expect(exporter.busy).toBe(false);
  });

  it.each([
    ["without B", { abLoopB: null }],
    ["for an address that is not a local file", { url: "https://example.test/v.mp4" }],
    ["for live media", { isLive: true }],
  ])("does nothing %s", async (_what, player) => {
    const { deps, exporter } = setup(player as Partial<Player>);
    expect(exporter.available).toBe(false);
    await exporter.export("copy");
    expect(deps.exportClip).not.toHaveBeenCalled();
  });
});
