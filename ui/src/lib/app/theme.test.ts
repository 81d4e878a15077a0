import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";
import { normalise, resolve, ThemeController, type ThemeEnv } from "./theme";

describe("theme ids", () => {
  it.each([
    ["system", "system", "midnight", "latte"],
    ["dark", "midnight", "midnight", "midnight"],
    ["light", "latte", "latte", "latte"],
    ["ocean", "ocean", "ocean", "ocean"],
    ["Ocean", "midnight", "midnight", "midnight"],
    ["", "midnight", "midnight", "midnight"],
  ])("%j normalises to %s and resolves to %s (dark) / %s (light)", (setting, normal, dark, light) => {
    expect(normalise(setting)).toBe(normal);
    expect(resolve(setting, false)).toBe(dark);
    expect(resolve(setting, true)).toBe(light);
  });
});

function fakeEnv(light: boolean) {
  const attrs = new Map<string, string>();
  const stored = new Map<string, string>();
  const writes: string[] = [];
  const listeners = new Set<() => void>();
  const query = {
    matches: light,
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  const env: ThemeEnv = {
    root: {
      getAttribute: (n) => attrs.get(n) ?? null,
      setAttribute: (n, v) => {
        writes.push(v);
        attrs.set(n, v);
      },
    },
    storage: () => ({ setItem: (k: string, v: string) => void stored.set(k, v) }),
    media: () => query,
  };
  const flip = (next: boolean) => {
    query.matches = next;
    for (const l of listeners) l();
  };
  return { env, attrs, stored, writes, listeners, flip };
}

describe("the theme controller", () => {
  it("follows the system while the setting is system and stores the setting, not the id", () => {
    const fake = fakeEnv(true);
    const controller = new ThemeController(fake.env, "system");
    expect(fake.attrs.get("data-theme")).toBe("latte");
    expect(fake.stored.get("quen.theme")).toBe("system");
    fake.flip(false);
    expect(fake.attrs.get("data-theme")).toBe("midnight");
    controller.apply("plum");
    fake.flip(true);
    expect(fake.attrs.get("data-theme")).toBe("plum");
    controller.stop();
    expect(fake.listeners.size).toBe(0);
  });

  it("writes the attribute only when the theme differs", () => {
    const fake = fakeEnv(false);
    const controller = new ThemeController(fake.env, "dark");
    controller.apply("midnight");
    controller.apply("midnight");
    expect(fake.writes).toEqual(["midnight"]);
    expect(fake.stored.get("quen.theme")).toBe("midnight");
  });

  it("counts as dark and still applies when media queries and storage fail", () => {
    const attrs = new Map<string, string>();
    const env: ThemeEnv = {
      root: { getAttribute: (n) => attrs.get(n) ?? null, setAttribute: (n, v) => void attrs.set(n, v) },
      storage: () => {
        throw new Error("denied");
      },
      media: () => {
        throw new Error("no media queries");
      },
    };
    new ThemeController(env, "system");
    expect(attrs.get("data-theme")).toBe("midnight");
  });
});

// The boot script inline in index.html, run as the page runs it, before anything else.
const html = readFileSync(new URL("../../../index.html", import.meta.url), "utf8");
const bootScript = /<script>([\s\S]*?)<\/script>/.exec(html)?.[1] ?? "";

function boot(stored: string | null, light: boolean, broken = false): string | undefined {
  const attrs: Record<string, string> = {};
  runInNewContext(bootScript, {
    document: { documentElement: { setAttribute: (n: string, v: string) => (attrs[n] = v) } },
    localStorage: {
      getItem: () => {
        if (broken) throw new Error("no storage");
        return stored;
      },
    },
    matchMedia: () => ({ matches: light }),
  });
  return attrs["data-theme"];
}

describe("the boot script", () => {
  it.each([
    [null, false, "midnight"],
    ["system", true, "latte"],
    ["system", false, "midnight"],
    ["light", false, "latte"],
    ["dark", true, "midnight"],
    ["sage", false, "sage"],
    ["rainbow", true, "midnight"],
  ])("stored %j with light=%s boots as %s", (stored, light, expected) => {
    expect(boot(stored, light)).toBe(expected);
  });

  it("boots as midnight when storage throws", () => {
    expect(boot("ocean", false, true)).toBe("midnight");
  });
});
