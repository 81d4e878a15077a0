import { describe, expect, it } from "vitest";
import { flush } from "../player/testing";
import { asList, OUTSIDE_SHELL, Resource } from "./resource.svelte";

// A loader whose answers the test hands out in any order.
function scripted() {
  const pending: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const loader = () => new Promise<unknown>((resolve, reject) => pending.push({ resolve, reject }));
  return { pending, loader };
}

describe("Resource", () => {
  it("keeps the second of two forced loads answered in reverse order", async () => {
    const s = scripted();
    const r = new Resource<string[]>([], s.loader, { canRun: () => true, accept: asList });
    const first = r.load(true);
    const second = r.load(true);
    s.pending[1]!.resolve(["second"]);
    await second;
    s.pending[0]!.resolve(["first"]);
    await first;
    expect(r.data).toEqual(["second"]);
    expect(r.status).toBe("ready");
  });

  it("lets a set during a load win, and forgets that load", async () => {
    const s = scripted();
    const r = new Resource<string[]>(["old"], s.loader, { canRun: () => true });
    const load = r.load();
    r.set(["mine"]);
    s.pending[0]!.resolve(["late"]);
    await load;
    expect(r.raw).toEqual(["mine"]);
    // The dropped load no longer blocks a new one.
    const again = r.load(true);
    expect(s.pending).toHaveLength(2);
    s.pending[1]!.reject(new Error("down"));
    await again;
    expect(r.raw).toEqual(["mine"]);
    expect([r.status, r.error]).toEqual(["error", "down"]);
  });

  it("shares a load in flight, loads a ready value again only when forced, and keeps showing it", async () => {
    const s = scripted();
    const r = new Resource<string[]>([], s.loader, { canRun: () => true });
    expect(r.loading).toBe(true);
    const a = r.load();
    expect(r.load()).toBe(a);
    s.pending[0]!.resolve(["x"]);
    await a;
    await r.load();
    expect(s.pending).toHaveLength(1);
    const forced = r.load(true);
    expect([r.status, r.loading]).toEqual(["ready", false]);
    s.pending[1]!.resolve(["y"]);
    await forced;
    expect(r.raw).toEqual(["y"]);
  });

  it.each([
    [null, ["kept"]],
    [undefined, ["kept"]],
    [[], []],
    ["not a list", []],
  ])("an answer of %j leaves %j", async (answer, expected) => {
    const r = new Resource<string[]>(["kept"], async () => answer, { canRun: () => true, accept: asList });
    await r.load();
    expect(r.raw).toEqual(expected);
    expect(r.status).toBe("ready");
  });

  it("fails outside the shell and keeps its last good value", async () => {
    const r = new Resource<string[]>(["start"], async () => ["x"], { canRun: () => false });
    await r.load();
    expect([r.status, r.error, r.raw]).toEqual(["error", OUTSIDE_SHELL, ["start"]]);
  });

  it("passes the value through its view", async () => {
    let hidden = "b";
    const r = new Resource<string[], string[]>(["a", "b"], async () => null, {
      canRun: () => true,
      view: (raw) => raw.filter((x) => x !== hidden),
    });
    expect(r.data).toEqual(["a"]);
    r.set(["a", "b", "c"]);
    await flush();
    expect(r.data).toEqual(["a", "c"]);
    hidden = "";
    expect(r.raw).toEqual(["a", "b", "c"]);
  });
});
