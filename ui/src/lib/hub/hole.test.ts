import { describe, expect, it } from "vitest";
import { FakeEngine, flush } from "../player/testing";
import { holeMargins, holeMask, MarginChain, NO_MARGINS } from "./hole";

describe("hole margins", () => {
  it.each([
    [1000, 500, { left: 100, top: 50, width: 400, height: 200 }, { left: 0.1, right: 0.5, top: 0.1, bottom: 0.5 }],
    [1280, 720, { left: 33.5, top: 10, width: 320, height: 180 }, { left: 0.0262, right: 0.7238, top: 0.0139, bottom: 0.7361 }],
    // A rectangle reaching past the window is clamped.
    [1000, 500, { left: -50, top: 0, width: 1200, height: 500 }, { left: 0, right: 0, top: 0, bottom: 0 }],
    [0, 500, { left: 1, top: 1, width: 10, height: 10 }, NO_MARGINS],
    [1000, 500, { left: 1, top: 1, width: 0, height: 10 }, NO_MARGINS],
  ])("window %d×%d, element %j", (w, h, rect, margins) => expect(holeMargins(w, h, rect)).toEqual(margins));
});

describe("hole mask", () => {
  it("covers the box and leaves out a rounded rectangle, even-odd", () => {
    const mask = holeMask(300.456, 200, { left: 10, top: 20, width: 100, height: 50 }, 8);
    expect(mask.startsWith("data:image/svg+xml,")).toBe(true);
    const svg = decodeURIComponent(mask.slice("data:image/svg+xml,".length));
    expect(svg).toContain('width="300.46" height="200"');
    expect(svg).toContain('fill-rule="evenodd"');
    expect(svg).toContain('d="M0 0H300.46V200H0ZM18 20H102A8 8 0 0 1 110 28V62A8 8 0 0 1 102 70H18A8 8 0 0 1 10 62V28A8 8 0 0 1 18 20Z"');
  });

  it("keeps the corner radius within half the hole", () => {
    const svg = decodeURIComponent(holeMask(100, 100, { left: 0, top: 0, width: 20, height: 10 }, 50));
    expect(svg).toContain("A5 5 0 0 1");
  });
});

describe("margin changes", () => {
  it("hides subtitles while open, sets the four margins, and brings subtitles back on close", async () => {
    const engine = new FakeEngine();
    engine.props.set("sub-visibility", true);
    const chain = new MarginChain(engine, true);
    const m = { left: 0.1, right: 0.5, top: 0.1, bottom: 0.5 };
    void chain.set(m);
    await chain.set(m);
    await chain.set({ ...m, left: 0.2 });
    await chain.set(NO_MARGINS);
    await flush();
    expect(engine.log(["get", "set"])).toEqual([
      "get:sub-visibility",
      "set:sub-visibility false",
      "set:video-margin-ratio-left 0.1",
      "set:video-margin-ratio-right 0.5",
      "set:video-margin-ratio-top 0.1",
      "set:video-margin-ratio-bottom 0.5",
      "set:video-margin-ratio-left 0.2",
      "set:video-margin-ratio-right 0.5",
      "set:video-margin-ratio-top 0.1",
      "set:video-margin-ratio-bottom 0.5",
      "set:video-margin-ratio-left 0",
      "set:video-margin-ratio-right 0",
      "set:video-margin-ratio-top 0",
      "set:video-margin-ratio-bottom 0",
      "set:sub-visibility true",
    ]);
  });

  it("leaves subtitles off when they were off, ignores failures, and sends nothing outside the shell", async () => {
    const engine = new FakeEngine();
    engine.props.set("sub-visibility", false);
    engine.answers.set("set:video-margin-ratio-top", new Error("no"));
    const chain = new MarginChain(engine, true);
    await chain.set({ left: 0.1, right: 0.1, top: 0.1, bottom: 0.1 });
    await chain.set(NO_MARGINS);
    expect(engine.log(["set"]).filter((l) => l.includes("sub-visibility"))).toEqual([]);
    const outside = new FakeEngine();
    await new MarginChain(outside, false).set({ left: 0.1, right: 0.1, top: 0.1, bottom: 0.1 });
    expect(outside.calls).toEqual([]);
  });
});
