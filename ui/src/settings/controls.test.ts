import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { commitStep, holdsCustom, stepOption, tabIndexOf, type ChoiceOption } from "./controls";
import { KeyFields } from "./keyFields";

const opts = (...disabled: boolean[]): ChoiceOption<number>[] => disabled.map((d, value) => ({ label: `${value}`, value, disabled: d }));

describe("arrow keys in a segmented choice", () => {
  it.each([
    ["next", opts(false, false, false), 0, 1, 1],
    ["wraps forward", opts(false, false, false), 2, 1, 0],
    ["wraps back", opts(false, false, false), 0, -1, 2],
    ["skips a disabled option", opts(false, true, false), 0, 1, 2],
    ["skips back over disabled ones", opts(false, true, true, false), 0, -1, 3],
    ["stays when all others are disabled", opts(false, true, true), 0, 1, null],
    ["does nothing when all are disabled", opts(true, true, true, true, true), 1, 1, null],
    ["starts from the first without a checked option", opts(false, false), 9, 1, 0],
  ] as const)("%s", (_, options, value, step, want) => {
    expect(stepOption(options, value, step)).toBe(want);
  });

  it("puts the checked option in the tab order, else the first", () => {
    expect(tabIndexOf(opts(false, false, false), 2)).toBe(2);
    expect(tabIndexOf(opts(false, false), 7)).toBe(0);
  });
});

describe("typing in the seconds picker", () => {
  it.each([
    ["2,5", 10, { kind: "set", value: 2.5 }],
    ["abc", 10, { kind: "refused" }],
    ["0", 10, { kind: "refused" }],
    ["-3", 10, { kind: "refused" }],
    ["", 10, { kind: "none" }],
    ["   ", 10, { kind: "none" }],
    ["1000", 10, { kind: "set", value: 600 }],
    ["0.04", 10, { kind: "set", value: 0.1 }],
    ["10", 10, { kind: "none" }],
    [" 7.25 ", 10, { kind: "set", value: 7.3 }],
  ] as const)("%j over %s gives %j", (text, value, want) => {
    expect(commitStep(text, value)).toEqual(want);
  });

  it("marks the field as holding the value only when no chip stands for it", () => {
    expect(holdsCustom(2.5, [3, 5, 10], false)).toBe(true);
    expect(holdsCustom(5, [3, 5, 10], false)).toBe(false);
    expect(holdsCustom(0, [1, 3], true)).toBe(false);
    expect(holdsCustom(0, [1, 3], false)).toBe(true);
  });
});

describe("the key fields", () => {
  const stage = vi.fn(async (_patch: unknown) => {});
  beforeEach(() => {
    vi.useFakeTimers();
    stage.mockClear();
  });
  afterEach(() => vi.useRealTimers());

  it("sends one trimmed update 500 ms after the last keystroke, then runs its follow-up", async () => {
    const update = vi.fn(async () => {});
    const after = vi.fn();
    const fields = new KeyFields({ update, stage, after });
    fields.type("kboxApiKey", "a");
    await vi.advanceTimersByTimeAsync(300);
    fields.type("kboxApiKey", "ab");
    await vi.advanceTimersByTimeAsync(300);
    fields.type("kboxApiKey", " abc ");
    await vi.advanceTimersByTimeAsync(499);
    expect(update).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(update).toHaveBeenCalledExactlyOnceWith({ kboxApiKey: "abc" });
    expect(after).toHaveBeenCalledExactlyOnceWith("kboxApiKey");
    // Each keystroke's text was kept aside at once, trimmed as it would be sent.
    expect(stage.mock.calls).toEqual([[{ kboxApiKey: "a" }], [{ kboxApiKey: "ab" }], [{ kboxApiKey: "abc" }]]);
  });

  it("sends nothing for a field cancelled before its timer fired", async () => {
    const update = vi.fn(async () => {});
    const fields = new KeyFields({ update, stage, after: () => {} });
    fields.type("kboxApiKey", "typed");
    fields.cancel();
    expect(fields.waiting).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    await fields.flush();
    expect(update).not.toHaveBeenCalled();
  });

  it("keeps one timer per field and sends every waiting field at once on flush", async () => {
    const update = vi.fn(async () => {});
    const fields = new KeyFields({ update, stage, after: () => {} });
    fields.type("kboxApiKey", "k");
    fields.type("opensubtitlesApiKey", "o");
    await fields.flush();
    expect(update.mock.calls).toEqual([[{ kboxApiKey: "k" }], [{ opensubtitlesApiKey: "o" }]]);
    expect(fields.waiting).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(update).toHaveBeenCalledTimes(2);
  });
});
