import { describe, expect, it } from "vitest";
import { bridgeOf, inShell } from "./bridge";

describe("bridge", () => {
  it("is absent outside the shell", () => {
    expect(inShell).toBe(false);
    expect(bridgeOf(undefined)).toBeUndefined();
    expect(bridgeOf({})).toBeUndefined();
  });
});
