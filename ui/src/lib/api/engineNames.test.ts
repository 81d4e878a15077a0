// The backend lets the page set only the engine properties and send only the commands of its
// own table (src/player/allow.cpp): every name the page's sources hand to the engine must be in
// it, or the screen that uses it silently stops working.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { COLOR_KEYS } from "../player/videoAdjust.svelte";
import { subtitleStyleProps } from "../player/engineSettings.svelte";

const UI_SRC = join(__dirname, "..", "..");
const TABLE = join(UI_SRC, "..", "..", "src", "player", "allow.cpp");

function block(text: string, start: string): string {
  const at = text.indexOf(start);
  if (at < 0) throw new Error(`no ${start} in allow.cpp`);
  return text.slice(at, text.indexOf("});", at));
}

function tableNames() {
  const text = readFileSync(TABLE, "utf8");
  const properties = [...block(text, "kProperties =").matchAll(/\{"([^"]+)", V::/g)].map((m) => m[1]!);
  const commands = [...block(text, "kCommands =").matchAll(/\{"([^"]+)", \d+,/g)].map((m) => m[1]!);
  return { properties: new Set(properties), commands: new Set(commands) };
}

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.(ts|svelte)$/.test(entry.name) && !/\.test\.ts$/.test(entry.name) ? [path] : [];
  });
}

// A name as written: a quoted text, or a template whose `${…}` parts stand for any word.
type Written = { file: string; name: string; pattern: RegExp };

function written(file: string, literal: string): Written {
  const name = literal.slice(1, -1);
  const escaped = name.split(/\$\{[^}]*\}/).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  return { file, name, pattern: new RegExp(`^${escaped.join("[a-z0-9-]+")}$`) };
}

const LITERAL = String.raw`("[^"]*"|\x60[^\x60]*\x60)`;
// Calls on the engine: EngineApi.set(…), engine.set(…), this.deps.engine.set(…), e.set(…) where
// `e` is the engine, and a store's own "#set" that hands its name straight to the engine.
const ENGINE_CALL = (verb: string) =>
  new RegExp(String.raw`(?:\bEngineApi|\bengine|\be)\s*\.\s*${verb}\(\s*${LITERAL}`, "g");
const FORWARDING_SET = /#set\(name: string, value: EngineArg\)/;
const OWN_SET = new RegExp(String.raw`this\.#set\(\s*${LITERAL}`, "g");

function pageNames() {
  const sets: Written[] = [];
  const commands: Written[] = [];
  for (const path of sources(UI_SRC)) {
    const file = relative(UI_SRC, path);
    const text = readFileSync(path, "utf8");
    for (const m of text.matchAll(ENGINE_CALL("set"))) sets.push(written(file, m[1]!));
    if (FORWARDING_SET.test(text)) for (const m of text.matchAll(OWN_SET)) sets.push(written(file, m[1]!));
    for (const verb of ["command", "commandAsync"])
      for (const m of text.matchAll(ENGINE_CALL(verb))) commands.push(written(file, m[1]!));
  }
  // Names the page builds from its own tables.
  for (const { key } of COLOR_KEYS) sets.push(written("lib/player/videoAdjust.svelte.ts", `"${key}"`));
  const styles = [true, false].flatMap((subBorderStyle) =>
    [true, false].flatMap((subBox) =>
      subtitleStyleProps(
        { subFont: "", subColor: "", subBorder: 2, subBox, subBold: false, subPos: 100, subAssOverride: false },
        { subBorderStyle },
      ),
    ),
  );
  for (const [name] of styles) sets.push(written("lib/player/engineSettings.svelte.ts", `"${name}"`));
  return { sets, commands };
}

describe("the engine names the page uses", () => {
  const table = tableNames();
  const page = pageNames();

  it("reads both tables", () => {
    expect(table.properties.size).toBeGreaterThan(30);
    expect(table.commands.has("loadfile")).toBe(true);
    expect(page.sets.length).toBeGreaterThan(30);
    expect(page.commands.some((c) => c.name === "loadfile")).toBe(true);
  });

  it("sets only properties of the backend's table", () => {
    const missing = page.sets.filter((w) => ![...table.properties].some((name) => w.pattern.test(name)));
    expect(missing.map((w) => `${w.file}: ${w.name}`)).toEqual([]);
  });

  it("sends only commands of the backend's table", () => {
    const missing = page.commands.filter((w) => ![...table.commands].some((name) => w.pattern.test(name)));
    expect(missing.map((w) => `${w.file}: ${w.name}`)).toEqual([]);
  });

  it("fills every side of a templated name", () => {
    for (const side of ["left", "right", "top", "bottom"])
      expect(table.properties.has(`video-margin-ratio-${side}`)).toBe(true);
  });
});
