import { afterEach, beforeEach, describe, expect, it } from "vitest";
import table from "../../../../src/commands/commands.json";
import { BackendApi, call, EngineApi, once } from "./backend";
import source from "./backend.ts?raw";

type Handler = (envelope: unknown) => void;
let calls: Array<[string, unknown]>;
let handlers: Map<string, Set<Handler>>;

beforeEach(() => {
  calls = [];
  handlers = new Map();
  (globalThis as { window?: unknown }).window = {
    __QUEN__: {
      invoke: (cmd: string, args: unknown) => {
        calls.push([cmd, args]);
        return Promise.resolve(null);
      },
      listen: (event: string, handler: Handler) => {
        if (!handlers.has(event)) handlers.set(event, new Set());
        handlers.get(event)!.add(handler);
        return Promise.resolve(() => handlers.get(event)!.delete(handler));
      },
    },
  };
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

const emit = (event: string, payload: unknown) => {
  for (const h of handlers.get(event) ?? []) h({ event, id: 7, payload });
};

describe("the gateway", () => {
  it("turns engine command arguments into texts but sets property values as they are", async () => {
    await EngineApi.command("seek", 10, "relative");
    await EngineApi.commandAsync("set", "speed", 0.5, true);
    await EngineApi.set("pause", true);
    expect(calls).toEqual([
      ["mpv_command", { args: ["seek", "10", "relative"] }],
      ["mpv_command_async", { args: ["set", "speed", "0.5", "true"] }],
      ["mpv_set", { name: "pause", value: true }],
    ]);
  });

  it("sends the documented defaults", async () => {
    await BackendApi.history.list();
    await BackendApi.kbox.resolve("kbox://channel/7");
    await BackendApi.app.thumbnail("/v.mp4", 12);
    await BackendApi.subLines.cues("/v.srt", null, null);
    await BackendApi.settings.set({ volume: 80 });
    expect(calls).toEqual([
      ["history_list", { limit: 50 }],
      ["kbox_resolve", { url: "kbox://channel/7", fresh: false }],
      ["thumbnail_at", { path: "/v.mp4", time: 12, exact: false }],
      ["sub_cues", { path: "/v.srt", mkvTrack: null, codepage: null, fps: 0 }],
      ["settings_set", { patch: { volume: 80 } }],
    ]);
  });

  it("hands listeners the payload alone and releases them", async () => {
    const seen: unknown[] = [];
    const release = await BackendApi.podcast.onDownload((p) => seen.push(p));
    emit("podcast-download", { feedUrl: "f", state: "done" });
    release();
    emit("podcast-download", { feedUrl: "g" });
    expect(seen).toEqual([{ feedUrl: "f", state: "done" }]);
  });

  it("once releases before the handler runs", async () => {
    const seen: unknown[] = [];
    await once("open-files", (p) => {
      seen.push([p, handlers.get("open-files")?.size]);
    });
    emit("open-files", ["/a.mp4"]);
    emit("open-files", ["/b.mp4"]);
    expect(seen).toEqual([[["/a.mp4"], 0]]);
  });

  it("rejects with the backend's own text and takes a release handed back at once", async () => {
    let released = false;
    (globalThis as { window?: unknown }).window = {
      __QUEN__: {
        invoke: (cmd: string) => Promise.reject(`Command ${cmd} not found`),
        listen: () => () => (released = true),
      },
    };
    await expect(call("nope")).rejects.toBe("Command nope not found");
    const release = await BackendApi.app.onOpenFiles(() => {});
    release();
    expect(released).toBe(true);
  });

  it("fails at once without the shell's bridge", async () => {
    delete (globalThis as { window?: unknown }).window;
    await expect(BackendApi.window.reveal()).rejects.toThrow();
  });
});

describe("the backend's command table", () => {
  it("is what the page calls: no name outside it, and none of its rows left uncalled", () => {
    const rows = new Set(table.owners.flatMap((owner) => owner.commands.map((command) => command.name)));
    const called = new Set([...source.matchAll(/\bcall(?:<[^()]*>)?\("([a-z0-9_]+)"/g)].map((m) => m[1]));
    expect(called.size).toBeGreaterThan(0);
    expect([...called].filter((name) => !rows.has(name!))).toEqual([]);
    expect([...rows].filter((name) => !called.has(name))).toEqual([]);
  });
});
