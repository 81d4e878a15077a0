import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { pictureFailed, pictureUrl, REMOTE_ROOT } from "./picture";

describe("pictureUrl", () => {
  it("sends outside pictures through the backend's route, whose root is the backend's", () => {
    const header = readFileSync(new URL("../../../src/music/remote_art.hpp", import.meta.url), "utf8");
    expect(header).toContain(`kRemoteRoot = "${REMOTE_ROOT}"`);
    const cases: [string | null | undefined, number, string | undefined][] = [
      ["https://example.org/logo.png?a=1&b=2", 44, `${REMOTE_ROOT}44/https%3A%2F%2Fexample.org%2Flogo.png%3Fa%3D1%26b%3D2`],
      [" HTTP://example.org/a b.jpg ", 52, `${REMOTE_ROOT}52/HTTP%3A%2F%2Fexample.org%2Fa%20b.jpg`],
      ["voduzer://art/0123456789abcdef/320", 44, "voduzer://art/0123456789abcdef/320"],
      ["data:image/png;base64,AAAA", 44, "data:image/png;base64,AAAA"],
      ["/icons/radio.png", 44, "/icons/radio.png"],
      ["file:///etc/passwd", 44, undefined],
      ["javascript:alert(1)", 44, undefined],
      ["//example.org/logo.png", 44, undefined],
      ["", 44, undefined],
      [null, 44, undefined],
      [undefined, 44, undefined],
    ];
    for (const [src, size, want] of cases) expect(pictureUrl(src, size), String(src)).toBe(want);
  });

  it("asks for the screen's pixels and stops asking for a picture that failed", () => {
    const before = globalThis.devicePixelRatio;
    Object.defineProperty(globalThis, "devicePixelRatio", { value: 2, configurable: true });
    try {
      const address = pictureUrl("https://example.org/broken.png", 44)!;
      expect(address.startsWith(`${REMOTE_ROOT}88/`)).toBe(true);
      const img = { getAttribute: () => address };
      pictureFailed({ currentTarget: img } as unknown as Event);
      expect(pictureUrl("https://example.org/broken.png", 44)).toBeUndefined();
      expect(pictureUrl("https://example.org/broken.png", 300)).toBeDefined();
    } finally {
      Object.defineProperty(globalThis, "devicePixelRatio", { value: before, configurable: true });
    }
  });
});
