import { describe, expect, it } from "vitest";
import { bridgeOf, inShell, invokeOn, listenOn, type QuenBridge, type Unlisten } from "./bridge";

function recordingBridge(release: Unlisten | Promise<Unlisten>) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const bridge: QuenBridge = {
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      return cmd === "nope" ? Promise.reject(`Command ${cmd} not found`) : Promise.resolve([cmd]);
    },
    listen: () => release,
  };
  return { bridge, calls };
}

describe("bridge", () => {
  it("is absent outside the shell", () => {
    expect(inShell).toBe(false);
    expect(bridgeOf(undefined)).toBeUndefined();
    expect(bridgeOf({})).toBeUndefined();
  });

  it("passes the command and its arguments through unchanged", async () => {
    const { bridge, calls } = recordingBridge(() => {});
    await expect(invokeOn(bridge, "window_reveal")).resolves.toEqual(["window_reveal"]);
    await invokeOn(bridge, "history_list", { limit: 50 });
    expect(calls).toEqual([
      ["window_reveal", {}],
      ["history_list", { limit: 50 }],
    ]);
  });

  it("rejects with the backend's own text", async () => {
    const { bridge } = recordingBridge(() => {});
    await expect(invokeOn(bridge, "nope")).rejects.toBe("Command nope not found");
  });

  it("fails at once without a bridge instead of throwing synchronously", async () => {
    const call = invokeOn(undefined, "window_reveal");
    expect(call).toBeInstanceOf(Promise);
    await expect(call).rejects.toThrow("not running in the Quen Player window");
    await expect(listenOn(undefined, "open-files", () => {})).rejects.toThrow();
  });

  it.each([
    ["a release handed back at once", (f: Unlisten) => f],
    ["a release handed back later", (f: Unlisten) => Promise.resolve(f)],
  ])("completes with %s", async (_name, wrap) => {
    let released = false;
    const { bridge } = recordingBridge(wrap(() => (released = true)));
    const unlisten = await listenOn(bridge, "open-files", () => {});
    unlisten();
    expect(released).toBe(true);
  });
});
