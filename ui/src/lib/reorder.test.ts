import { describe, expect, it } from "vitest";
import { moveBeside, orderBy } from "./reorder";

describe("moveBeside", () => {
  it.each([
    ["before the target", ["a", "b", "c", "d"], "d", "b", false, ["a", "d", "b", "c"]],
    ["after the target", ["a", "b", "c", "d"], "a", "c", true, ["b", "c", "a", "d"]],
    ["after the last", ["a", "b", "c"], "a", "c", true, ["b", "c", "a"]],
    ["before the first", ["a", "b", "c"], "c", "a", false, ["c", "a", "b"]],
    ["onto itself", ["a", "b", "c"], "b", "b", true, ["a", "b", "c"]],
    ["an unknown target", ["a", "b", "c"], "a", "x", false, ["a", "b", "c"]],
    ["an unknown id", ["a", "b", "c"], "x", "a", false, ["a", "b", "c"]],
  ])("moves %s", (_name, ids, id, target, after, want) => {
    const before = [...ids];
    expect(moveBeside(ids, id, target, after)).toEqual(want);
    expect(ids).toEqual(before);
  });
});

describe("orderBy", () => {
  const items = ["a", "b", "c", "d"].map((key, i) => ({ key, i }));
  const keys = (list: Array<{ key: string }>) => list.map((x) => x.key);

  it("puts ranked items first and keeps the rest in their order", () => {
    expect(keys(orderBy(items, ["c", "a"], (x) => x.key))).toEqual(["c", "a", "b", "d"]);
  });
  it("returns the items unchanged for an empty order, as a new list", () => {
    const out = orderBy(items, [], (x) => x.key);
    expect(keys(out)).toEqual(["a", "b", "c", "d"]);
    expect(out).not.toBe(items);
  });
  it("ignores order keys that match no item and ranks a repeated key by its first place", () => {
    expect(keys(orderBy(items, ["z", "d", "b", "d"], (x) => x.key))).toEqual(["d", "b", "a", "c"]);
  });
  it("keeps items of the same key in their given order", () => {
    const twins = [{ key: "b", i: 0 }, { key: "a", i: 1 }, { key: "b", i: 2 }];
    expect(orderBy(twins, ["b"], (x) => x.key).map((x) => x.i)).toEqual([0, 2, 1]);
  });
});
