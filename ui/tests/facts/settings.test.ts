// The page's copy of the settings against the backend's own facts, which the build's
// settings_facts program writes to the file QUEN_SETTINGS_FACTS names.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { defaultSettings, SETTING_CHOICES, SETTING_RANGES } from "../../src/lib/api/settings";

interface Facts {
  defaults: Record<string, unknown>;
  choices: Record<string, string[]>;
  ranges: Record<string, { min: number; max: number }>;
}

function backendFacts(): Facts {
  const file = process.env.QUEN_SETTINGS_FACTS;
  if (!file) throw new Error("QUEN_SETTINGS_FACTS names no file: run this through ctest (ui.facts.settings)");
  return JSON.parse(readFileSync(file, "utf8")) as Facts;
}

const sorted = (values: readonly string[]) => [...values].sort();

describe("the page's settings and the backend's", () => {
  const facts = backendFacts();
  const page = defaultSettings() as unknown as Record<string, unknown>;

  it("have the same keys", () => {
    expect(sorted(Object.keys(page))).toEqual(sorted(Object.keys(facts.defaults)));
  });

  // Equal JSON values are of equal types as well.
  it.each(Object.keys(facts.defaults))("have the same default for %s", (key) => {
    expect(page[key]).toEqual(facts.defaults[key]);
  });

  it("allow the same texts for each choice", () => {
    const pageChoices = Object.fromEntries(Object.entries(SETTING_CHOICES).map(([key, list]) => [key, sorted(list)]));
    const backendChoices = Object.fromEntries(Object.entries(facts.choices).map(([key, list]) => [key, sorted(list)]));
    expect(pageChoices).toEqual(backendChoices);
  });

  it.each(Object.keys(SETTING_RANGES))("hold %s to the backend's range", (key) => {
    expect(SETTING_RANGES[key as keyof typeof SETTING_RANGES]).toEqual(facts.ranges[key]);
  });
});
