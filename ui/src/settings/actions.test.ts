import { beforeAll, describe, expect, it, vi } from "vitest";
import type { AssocStatus, StorageUsage, YtdlpProgress } from "../lib/api/types";
import { defaultSettings, type Settings } from "../lib/api/settings";
import { i18n, t } from "../lib/i18n/i18n.svelte";
import {
  SettingsActions,
  assocLine,
  exportName,
  importErrorText,
  preparingText,
  showsClear,
  sizeText,
  storageItems,
  storageTotal,
  type ActionDeps,
} from "./actions.svelte";

// The Korean table with its rewording of texts that name another system's parts.
beforeAll(() => i18n.set("ko"));

const status = (quen: number, other: number, registered = true): AssocStatus => ({
  registered,
  quen: Array.from({ length: quen }, (_, i) => `q${i}`),
  other: Array.from({ length: other }, (_, i) => `o${i}`),
  verbs: true,
});

describe("the association status line", () => {
  it.each([
    [null, null],
    [status(0, 0, false), null],
    [status(0, 12), null],
    [status(30, 0), { text: "모든 형식(30개)이 Quen으로 열려요", good: true }],
    [status(20, 10), { text: "30개 중 20개가 Quen으로 열려요", good: false }],
  ])("for %j is %j", (answer, want) => {
    expect(assocLine(answer, t)).toEqual(want);
  });
});

describe("storage items", () => {
  const usage = (podcastsBytes: number, thumbsBytes: number, recordingsBytes: number | null): StorageUsage => ({
    podcastsBytes,
    thumbsBytes,
    recordingsBytes,
  });

  it("lists two items without recordings, three with them, and nothing without an answer", () => {
    const two = storageItems(usage(1536, 153600, null));
    expect(two.map((i) => [i.kind, sizeText(i.bytes), showsClear(i)])).toEqual([
      ["podcasts", "1.5 KB", true],
      ["thumbs", "150 KB", true],
    ]);
    expect(storageTotal(two)).toBe("152 KB");
    const three = storageItems(usage(0, 2048, 1024 * 1024));
    expect(three.map((i) => [i.kind, sizeText(i.bytes), showsClear(i)])).toEqual([
      ["podcasts", "0 B", false],
      ["thumbs", "2.0 KB", true],
      ["recordings", "1.0 MB", false],
    ]);
    expect(storageItems(null)).toEqual([]);
    expect(storageTotal([])).toBe("0 B");
  });
});

describe("the backup", () => {
  it("suggests the name with the local date in the page's language", async () => {
    const day = new Date(2026, 2, 5, 23, 59);
    expect(exportName(day, t)).toBe("Quen 설정 20260305.json");
    await i18n.set("en");
    expect(exportName(day, t)).toBe("Quen settings 20260305.json");
    await i18n.set("ko");
  });

  it.each([
    ["Error: Quen 설정 백업 파일이 아니에요", "Quen 설정 백업 파일이 아니에요"],
    [new Error("파일을 열 수 없어요: No such file"), "파일을 열 수 없어요: No such file"],
    ["Error:   ", "설정을 불러오지 못했어요"],
    ["", "설정을 불러오지 못했어요"],
    ["No Error: here", "No Error: here"],
  ])("shows the import failure %j as %j", (error, want) => {
    expect(importErrorText(error, t)).toBe(want);
  });
});

function fakeDeps(over: Partial<ActionDeps> = {}) {
  const toasts: string[] = [];
  let progress: ((e: YtdlpProgress) => void) | null = null;
  const deps: ActionDeps = {
    inShell: true,
    t,
    toast: (text) => toasts.push(text),
    assoc: { status: vi.fn(async () => status(3, 1)), unregister: vi.fn(async () => status(0, 0, false)) },
    setupFileAssociation: vi.fn(async () => status(4, 0)),
    dialogs: { save: vi.fn(async () => "/tmp/b.json"), open: vi.fn(async () => "/tmp/b.json") },
    backup: { export: vi.fn(async () => null), import: vi.fn(async (): Promise<Settings> => ({ ...defaultSettings(), language: "ja" })) },
    adoptImport: vi.fn(),
    reloadSettings: vi.fn(async () => {}),
    storage: {
      usage: vi.fn(async () => ({ podcastsBytes: 10, thumbsBytes: 20, recordingsBytes: null })),
      clear: vi.fn(async (kind) => ({ podcastsBytes: kind === "podcasts" ? 0 : 10, thumbsBytes: 20, recordingsBytes: null })),
    },
    afterPodcastsCleared: vi.fn(),
    history: { clear: vi.fn(async () => null), emptyList: vi.fn() },
    ytdlp: {
      status: vi.fn(async () => ({ installed: false, version: null, path: null, checkedAt: null, busy: false })),
      onProgress: vi.fn(async (h: (e: YtdlpProgress) => void) => {
        progress = h;
        return () => (progress = null);
      }),
      enable: vi.fn(async () => true),
    },
    now: () => new Date(2026, 2, 5),
    ...over,
  };
  return { deps, toasts, progress: () => progress };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the action rows", () => {
  it("asks the status on open and on every window focus, and stops listening when the screen closes", async () => {
    const { deps } = fakeDeps();
    const target = new EventTarget() as unknown as Window;
    const actions = new SettingsActions(deps);
    const stop = actions.start(target);
    await settle();
    expect(actions.assoc).toEqual(status(3, 1));
    expect(actions.usage).toEqual({ podcastsBytes: 10, thumbsBytes: 20, recordingsBytes: null });
    target.dispatchEvent(new Event("focus"));
    await settle();
    expect(deps.assoc.status).toHaveBeenCalledTimes(2);
    stop();
    target.dispatchEvent(new Event("focus"));
    expect(deps.assoc.status).toHaveBeenCalledTimes(2);
  });

  it("asks nothing outside the shell", async () => {
    const { deps } = fakeDeps({ inShell: false });
    const actions = new SettingsActions(deps);
    actions.start(new EventTarget() as unknown as Window);
    await settle();
    expect(deps.assoc.status).not.toHaveBeenCalled();
    expect(deps.storage.usage).not.toHaveBeenCalled();
    expect(deps.ytdlp.status).not.toHaveBeenCalled();
  });

  it("moves the storage confirmation between items and clears the confirmed one", async () => {
    const { deps, toasts } = fakeDeps();
    const actions = new SettingsActions(deps);
    actions.start();
    await settle();
    actions.askClear("podcasts");
    actions.askClear("thumbs");
    expect(actions.confirming).toBe("thumbs");
    actions.cancelClear();
    expect(actions.confirming).toBe(null);
    actions.askClear("podcasts");
    const run = actions.confirmClear();
    expect(actions.clearing).toBe(true);
    await run;
    expect(deps.storage.clear).toHaveBeenCalledWith("podcasts");
    expect(actions.usage?.podcastsBytes).toBe(0);
    expect(deps.afterPodcastsCleared).toHaveBeenCalledOnce();
    expect(toasts).toEqual(["저장한 에피소드를 모두 지웠어요"]);
    expect(actions.clearing).toBe(false);
  });

  it("keeps the usage when a clear fails", async () => {
    const { deps, toasts } = fakeDeps();
    deps.storage.clear = vi.fn(async () => Promise.reject("disk"));
    const actions = new SettingsActions(deps);
    actions.start();
    await settle();
    actions.askClear("thumbs");
    await actions.confirmClear();
    expect(actions.usage?.thumbsBytes).toBe(20);
    expect(toasts).toEqual(["지우지 못했어요"]);
    expect(actions.clearing).toBe(false);
  });

  it("exports under the suggested name and says nothing when the dialog is cancelled", async () => {
    const { deps, toasts } = fakeDeps();
    const actions = new SettingsActions(deps);
    await actions.exportBackup();
    expect(deps.dialogs.save).toHaveBeenCalledWith({
      title: "설정 내보내기",
      defaultPath: "Quen 설정 20260305.json",
      filters: [{ name: "Quen 설정 백업", extensions: ["json"] }],
    });
    expect(deps.backup.export).toHaveBeenCalledWith("/tmp/b.json");
    deps.dialogs.save = vi.fn(async () => null);
    await actions.exportBackup();
    expect(toasts).toEqual(["설정을 파일로 저장했어요"]);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    deps.dialogs.save = vi.fn(async () => "/ro/b.json");
    deps.backup.export = vi.fn(async () => Promise.reject("read-only"));
    await actions.exportBackup();
    expect(toasts.at(-1)).toBe("설정을 저장하지 못했어요");
    expect(error).toHaveBeenCalledWith("backup export failed", "read-only");
    error.mockRestore();
  });

  it("adopts an imported record, and shows the backend's reason when it refuses", async () => {
    const { deps, toasts } = fakeDeps();
    const actions = new SettingsActions(deps);
    await actions.importBackup();
    expect(deps.adoptImport).toHaveBeenCalledWith(expect.objectContaining({ language: "ja" }));
    expect(toasts).toEqual(["설정을 불러왔어요"]);
    expect(deps.reloadSettings).not.toHaveBeenCalled();
    deps.backup.import = vi.fn(async (): Promise<Settings> => Promise.reject("Error: Quen 설정 백업 파일이 아니에요"));
    await actions.importBackup();
    expect(toasts.at(-1)).toBe("Quen 설정 백업 파일이 아니에요");
    expect(deps.adoptImport).toHaveBeenCalledOnce();
    // The backend may have taken part of the file before it failed: its record is read again.
    expect(deps.reloadSettings).toHaveBeenCalledOnce();
  });

  it("clears the history list only when the backend did", async () => {
    const { deps, toasts } = fakeDeps();
    const actions = new SettingsActions(deps);
    actions.historyConfirm = true;
    await actions.clearHistory();
    expect(actions.historyConfirm).toBe(false);
    expect(deps.history.emptyList).toHaveBeenCalledOnce();
    deps.history.clear = vi.fn(async () => Promise.reject("locked"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await actions.clearHistory();
    warn.mockRestore();
    expect(deps.history.emptyList).toHaveBeenCalledOnce();
    expect(toasts).toEqual(["기록을 모두 지웠어요", "기록을 지우지 못했어요"]);
  });

  it("follows the download progress while online video is turned on, then asks the status again", async () => {
    const { deps, progress } = fakeDeps();
    let finish: (v: boolean) => void = () => {};
    deps.ytdlp.enable = vi.fn(() => new Promise<boolean>((r) => (finish = r)));
    const actions = new SettingsActions(deps);
    actions.start();
    await settle();
    const run = actions.enableOnlineVideo();
    expect(preparingText(actions.progress, t)).toBe("준비 중…");
    progress()!({ stage: "download", progress: 0.426, message: null });
    progress()!({ stage: "verify", progress: 1, message: null });
    expect(preparingText(actions.progress, t)).toBe("준비 중… 43%");
    deps.ytdlp.status = vi.fn(async () => ({ installed: true, version: "2025.01.02", path: "/y", checkedAt: 1, busy: false }));
    finish(true);
    await run;
    expect(actions.ytdlp?.installed).toBe(true);
    expect(actions.ytdlpBusy).toBe(false);
  });

  it("takes the set-up's status and removes the associations", async () => {
    const { deps, toasts } = fakeDeps();
    const actions = new SettingsActions(deps);
    await actions.setupAssoc();
    expect(actions.assoc).toEqual(status(4, 0));
    await actions.unregisterAssoc();
    expect(actions.assoc?.registered).toBe(false);
    expect(toasts).toEqual(["Quen 파일 연결과 파일 관리자 메뉴를 지웠어요"]);
  });
});
