// The backend's gateway (src/player/allow.cpp) refuses a live load whose option is not its own
// and a speed or volume outside its table's range, and the engine stops the volume at its
// "volume-max": the page's copies must stay inside, or a control silently stops working at
// its ends and radio stops reconnecting.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SPEED_RANGE, VOLUME_RANGE } from "../player/numbers";
import { LIVE_LOAD_OPTIONS } from "../player/player.svelte";

const PLAYER_SRC = join(__dirname, "..", "..", "..", "..", "src", "player");
const read = (name: string) => readFileSync(join(PLAYER_SRC, name), "utf8");

function match(text: string, pattern: RegExp, what: string): RegExpMatchArray {
  const m = text.match(pattern);
  if (!m) throw new Error(`no ${what} in the backend's sources`);
  return m;
}

function gateway() {
  const allow = read("allow.cpp");
  const range = (name: string) => {
    const m = match(allow, new RegExp(String.raw`\{"${name}", V::Number, ([-\d.e]+), ([-\d.e]+)\}`), `${name} rule`);
    return { min: Number(m[1]), max: Number(m[2]) };
  };
  const options = match(allow, /kLoadOptions = std::to_array<std::string_view>\(\{([^}]*)\}\)/, "load options")[1]!;
  const live = match(read("gateway.hpp"), /kLiveLoadOptions = "([^"]*)"/, "kLiveLoadOptions")[1]!;
  const volumeMax = Number(match(read("player.cpp"), /\{"volume-max", "(\d+)"\}/, "volume-max")[1]);
  return {
    speed: range("speed"),
    volume: range("volume"),
    loadOptions: options.split(",").map((word) => word.trim()),
    live,
    volumeMax,
  };
}

describe("the page's engine limits and the gateway's", () => {
  const g = gateway();

  it("sends for a live load the one option the gateway lets through", () => {
    expect(g.loadOptions).toEqual(["kLiveLoadOptions"]);
    expect(LIVE_LOAD_OPTIONS).toBe(g.live);
  });

  it.each([
    ["speed", SPEED_RANGE, g.speed],
    ["volume", VOLUME_RANGE, g.volume],
  ])("keeps the %s the controls reach inside the gateway's range", (_name, page, allowed) => {
    expect(page.min).toBeLessThan(page.max);
    expect(page.min).toBeGreaterThanOrEqual(allowed.min);
    expect(page.max).toBeLessThanOrEqual(allowed.max);
  });

  it("reaches no louder than the engine plays", () => {
    expect(VOLUME_RANGE.max).toBeLessThanOrEqual(g.volumeMax);
  });
});
