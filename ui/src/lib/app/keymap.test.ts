import { describe, expect, it } from "vitest";
import { comboText, keyHelp, keyLabelFor, resolveKey, type KeyEventLike } from "./keymap";

// "Ctrl+Shift+KeyE" style descriptions of an event; "Alt" and "Meta" too.
function ev(desc: string, key = ""): KeyEventLike {
  const parts = desc.split("+");
  const code = parts.pop() as string;
  return {
    code,
    key,
    ctrlKey: parts.includes("Ctrl"),
    shiftKey: parts.includes("Shift"),
    altKey: parts.includes("Alt"),
    metaKey: parts.includes("Meta"),
  };
}

describe("resolveKey", () => {
  it.each([
    // layout, event, action
    ["quen", "Space", { type: "togglePause" }],
    ["quen", "Shift+Space", { type: "togglePause" }],
    ["quen", "KeyK", { type: "togglePause" }],
    ["quen", "Ctrl+Space", null],
    ["quen", "ArrowLeft", { type: "skip", delta: -10 }],
    ["quen", "ArrowRight", { type: "skip", delta: 10 }],
    ["quen", "Shift+ArrowLeft", { type: "skip", delta: -1 }],
    ["quen", "Ctrl+ArrowLeft", { type: "skip", delta: -60 }],
    ["quen", "Ctrl+Shift+ArrowLeft", { type: "skip", delta: -60 }],
    ["quen", "Alt+ArrowLeft", null],
    ["quen", "Meta+ArrowLeft", null],
    ["quen", "Meta+Space", null],
    ["quen", "Comma", { type: "frameStep", back: true }],
    ["quen", "Shift+Comma", { type: "frameStep", back: true }],
    ["quen", "Period", { type: "frameStep", back: false }],
    ["quen", "Digit5", { type: "seekPercent", digit: 5 }],
    ["quen", "Numpad0", { type: "seekPercent", digit: 0 }],
    ["quen", "Shift+Digit5", null],
    ["quen", "KeyZ", { type: "subDelayBy", delta: -0.1 }],
    ["quen", "Ctrl+KeyZ", { type: "subLine", delta: -1 }],
    ["quen", "Ctrl+Shift+KeyZ", null],
    ["quen", "KeyF", { type: "fullscreen" }],
    ["quen", "Enter", { type: "fullscreen" }],
    ["quen", "NumpadEnter", { type: "fullscreen" }],
    ["quen", "Shift+Slash", { type: "help" }],
    ["quen", "Slash", null],
    ["quen", "F1", { type: "help" }],
    ["quen", "Tab", null],
    ["quen", "Ctrl+KeyS", { type: "screenshot" }],
    ["quen", "Ctrl+KeyE", null],
    ["quen", "Ctrl+KeyO", { type: "openFile" }],
    ["quen", "Ctrl+Shift+KeyO", { type: "openFolder" }],
    ["quen", "PageUp", { type: "prevFile" }],
    ["quen", "Shift+PageUp", { type: "chapter", delta: -1 }],
    ["quen", "BracketLeft", { type: "speedBy", delta: -0.1 }],
    ["quen", "Shift+BracketRight", { type: "speedBy", delta: 0.25 }],
    ["potplayer", "KeyZ", { type: "speedReset" }],
    ["potplayer", "KeyX", { type: "speedBy", delta: -0.1 }],
    ["potplayer", "KeyC", { type: "speedBy", delta: 0.1 }],
    ["potplayer", "KeyF", { type: "frameStep", back: false }],
    ["potplayer", "Shift+KeyF", { type: "frameStep", back: false }],
    ["potplayer", "KeyD", { type: "frameStep", back: true }],
    ["potplayer", "Enter", { type: "fullscreen" }],
    ["potplayer", "Shift+Comma", { type: "subDelayBy", delta: -0.5 }],
    ["potplayer", "Shift+Period", { type: "subDelayBy", delta: 0.5 }],
    ["potplayer", "Comma", { type: "frameStep", back: true }],
    ["potplayer", "Tab", { type: "stats" }],
    ["potplayer", "Ctrl+KeyE", { type: "screenshot" }],
    ["potplayer", "Ctrl+KeyS", { type: "screenshot" }],
    ["potplayer", "Ctrl+KeyZ", { type: "subLine", delta: -1 }],
    ["potplayer", "ArrowRight", { type: "skip", delta: 5 }],
    ["potplayer", "Ctrl+ArrowRight", { type: "skip", delta: 30 }],
    ["potplayer", "Alt+KeyZ", null],
  ] as const)("%s %s", (layout, desc, action) => {
    expect(resolveKey(ev(desc), layout)).toEqual(action);
  });

  it.each([
    ["MediaPlayPause", "", { type: "togglePause" }],
    ["MediaPlay", "Alt", { type: "togglePause" }],
    ["MediaPause", "Meta", { type: "togglePause" }],
    ["MediaTrackNext", "Alt", { type: "nextFile" }],
    ["MediaTrackPrevious", "", { type: "prevFile" }],
    ["MediaStop", "Ctrl", { type: "stop" }],
  ] as const)("the media key %s with %s", (key, mod, action) => {
    const code = mod ? `${mod}+Unidentified` : "Unidentified";
    expect(resolveKey(ev(code, key))).toEqual(action);
    expect(resolveKey(ev(code, key), "potplayer")).toEqual(action);
  });

  it("seeks by the tiers in force", () => {
    const tiers = { short: 2, normal: 7, long: 90 };
    expect(resolveKey(ev("ArrowLeft"), "quen", tiers)).toEqual({ type: "skip", delta: -7 });
    expect(resolveKey(ev("Shift+ArrowRight"), "potplayer", tiers)).toEqual({ type: "skip", delta: 2 });
    expect(resolveKey(ev("Ctrl+ArrowRight"), "quen", tiers)).toEqual({ type: "skip", delta: 90 });
  });
});

const flat = (layout: string) =>
  keyHelp(layout).map((g) => [g.label, g.items.map((i) => [i.label, i.keys.join(" ")])]);

describe("keyHelp", () => {
  it("lists the quen layout", () => {
    expect(flat("quen")).toEqual([
      ["재생", [["재생 / 일시정지", "Space K"], ["앞 프레임 (일시정지 중)", ","], ["다음 프레임 (일시정지 중)", "."]]],
      ["앞뒤 이동", [
        ["10초 뒤로", "←"], ["10초 앞으로", "→"], ["1초 뒤로", "Shift+←"], ["1초 앞으로", "Shift+→"],
        ["1분 뒤로", "Ctrl+←"], ["1분 앞으로", "Ctrl+→"], ["이전 챕터", "Shift+PgUp"], ["다음 챕터", "Shift+PgDn"],
        ["시간으로 이동", "Ctrl+G"], ["책갈피 추가", "B"], ["책갈피 목록", "Ctrl+B"], ["그 위치로 이동 (10% 단위)", "0 – 9"],
      ]],
      ["소리 · 속도", [
        ["음량 크게", "↑"], ["음량 작게", "↓"], ["음소거", "M"], ["느리게 (0.1×)", "["], ["빠르게 (0.1×)", "]"],
        ["느리게 (0.25×)", "Shift+["], ["빠르게 (0.25×)", "Shift+]"], ["원래 속도", "Backspace"],
      ]],
      ["자막", [
        ["자막 0.1초 빠르게", "Z"], ["자막 0.1초 늦게", "X"], ["자막과 소리", "S"], ["이전 대사로", "Ctrl+Z"],
        ["다음 대사로", "Ctrl+X"], ["대사 목록", "N"],
      ]],
      ["영상 화면", [
        ["전체 화면", "F Enter"], ["화면 조정", "V"], ["재생 정보", "Ctrl+I"], ["패널 닫기 · 전체 화면 끝내기", "Esc"],
        ["단축키 도움말", "? F1"],
      ]],
      ["파일 · 도구", [
        ["이전 파일", "PgUp"], ["다음 파일", "PgDn"], ["재생 목록", "L"], ["스크린샷", "Ctrl+S"], ["파일 열기", "Ctrl+O"],
        ["폴더 열기", "Ctrl+Shift+O"], ["주소 열기", "Ctrl+U"],
      ]],
    ]);
  });

  it("lists the potplayer layout", () => {
    expect(flat("potplayer")).toEqual([
      ["재생", [["앞 프레임 (일시정지 중)", "D"], ["다음 프레임 (일시정지 중)", "F"], ["재생 / 일시정지", "Space K"]]],
      ["앞뒤 이동", [
        ["5초 뒤로", "←"], ["5초 앞으로", "→"], ["1초 뒤로", "Shift+←"], ["1초 앞으로", "Shift+→"],
        ["30초 뒤로", "Ctrl+←"], ["30초 앞으로", "Ctrl+→"], ["이전 챕터", "Shift+PgUp"], ["다음 챕터", "Shift+PgDn"],
        ["시간으로 이동", "Ctrl+G"], ["책갈피 추가", "B"], ["책갈피 목록", "Ctrl+B"], ["그 위치로 이동 (10% 단위)", "0 – 9"],
      ]],
      ["소리 · 속도", [
        ["빠르게 (0.1×)", "C ]"], ["느리게 (0.1×)", "X ["], ["원래 속도", "Z Backspace"], ["음량 크게", "↑"],
        ["음량 작게", "↓"], ["음소거", "M"], ["느리게 (0.25×)", "Shift+["], ["빠르게 (0.25×)", "Shift+]"],
      ]],
      ["자막", [
        ["자막 0.5초 빠르게", "<"], ["자막 0.5초 늦게", ">"], ["자막과 소리", "S"], ["이전 대사로", "Ctrl+Z"],
        ["다음 대사로", "Ctrl+X"], ["대사 목록", "N"],
      ]],
      ["영상 화면", [
        ["재생 정보", "Tab Ctrl+I"], ["전체 화면", "Enter"], ["화면 조정", "V"], ["패널 닫기 · 전체 화면 끝내기", "Esc"],
        ["단축키 도움말", "? F1"],
      ]],
      ["파일 · 도구", [
        ["스크린샷", "Ctrl+E Ctrl+S"], ["이전 파일", "PgUp"], ["다음 파일", "PgDn"], ["재생 목록", "L"],
        ["파일 열기", "Ctrl+O"], ["폴더 열기", "Ctrl+Shift+O"], ["주소 열기", "Ctrl+U"],
      ]],
    ]);
  });

  it("fills the seek labels with the tiers given and merges equal labels", () => {
    const seek = keyHelp("quen", { short: 10, normal: 10, long: 90 }).find((g) => g.id === "seek");
    expect(seek?.items.slice(0, 4).map((i) => [i.label, i.keys])).toEqual([
      ["10초 뒤로", ["←", "Shift+←"]],
      ["10초 앞으로", ["→", "Shift+→"]],
      ["1분 30초 뒤로", ["Ctrl+←"]],
      ["1분 30초 앞으로", ["Ctrl+→"]],
    ]);
  });
});

describe("keyLabelFor", () => {
  it.each([
    ["togglePause", "quen", undefined, "Space"],
    ["fullscreen", "quen", undefined, "F"],
    ["fullscreen", "potplayer", undefined, "Enter"],
    ["screenshot", "potplayer", undefined, "Ctrl+E"],
    ["frameStep", "quen", undefined, ","],
    ["frameStep", "potplayer", undefined, "D"],
    ["stats", "potplayer", undefined, "Tab"],
    ["stop", "quen", undefined, ""],
  ] as const)("%s in %s", (type, layout, filter, text) => {
    expect(keyLabelFor(type, layout, filter)).toBe(text);
  });

  it("tells bindings of one type apart with the filter", () => {
    expect(keyLabelFor("chapter", "quen", (a) => a.delta > 0)).toBe("Shift+PgDn");
    expect(keyLabelFor("skip", "quen", (a) => a.delta === -10)).toBe("←");
    expect(keyLabelFor("skip", "quen", (a) => a.delta === 60)).toBe("Ctrl+→");
    expect(keyLabelFor("skip", "quen", (a) => a.delta === -7, { short: 1, normal: 7, long: 60 })).toBe("←");
    expect(keyLabelFor("speedBy", "quen", (a) => a.delta > 0 && a.delta < 0.2)).toBe("]");
    expect(keyLabelFor("speedBy", "potplayer", (a) => a.delta > 0 && a.delta < 0.2)).toBe("C");
    expect(keyLabelFor("frameStep", "potplayer", (a) => !a.back)).toBe("F");
  });
});

describe("comboText", () => {
  it.each([
    ["Shift?+Space", "Space"],
    ["Shift+Slash", "?"],
    ["Ctrl+Shift+Comma", "Ctrl+<"],
    ["Ctrl+Shift+KeyO", "Ctrl+Shift+O"],
    ["Numpad5", ""],
    ["NumpadEnter", ""],
    ["Digit7", "7"],
    ["F1", "F1"],
    ["Shift?+Escape", "Esc"],
  ])("%s is %j", (combo, text) => {
    expect(comboText(combo)).toBe(text);
  });
});
