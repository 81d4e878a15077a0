import { describe, expect, it } from "vitest";
import { attachParticle, fill, finalConsonant, formatNumber, pickLanguage } from "./grammar";

const ko = (text: string, values: Record<string, string | number>) => fill(text, values, "ko", "ko-KR");
const en = (text: string, values: Record<string, string | number>) => fill(text, values, "en", "en-US");

describe("Korean particles", () => {
  it.each([
    ["홈", "‘홈’으로"],
    ["플레이어", "‘플레이어’로"],
    ["라디오", "‘라디오’로"],
    ["TV", "‘TV’로"],
    ["음악", "‘음악’으로"],
    ["서울", "‘서울’로"],
  ])("quotes %s and picks 으로/로 by its last sound", (label, expected) => {
    expect(ko("다음에 열 때부터 {label:'으로} 시작해요", { label })).toBe(`다음에 열 때부터 ${expected} 시작해요`);
  });

  it.each([
    ["8.6.0", "이"],
    ["8.6.2", "가"],
    ["8.6.1", "이"],
    ["8.6.3", "이"],
    ["8.6.9", "가"],
  ])("reads the digits of version %s in Korean", (v, particle) => {
    expect(ko("새 버전 {v:이} 나왔어요", { v })).toBe(`새 버전 ${v}${particle} 나왔어요`);
  });

  it.each([
    ["KBS FM", "KBS FM을"],
    ["MBC U", "MBC U를"],
    ["", "를"],
    ["(라디오)", "(라디오)를"],
    ["‘뉴스’", "‘뉴스’를"],
    ["Cool", "Cool을"],
  ])("{name:을} with %j", (name, expected) => {
    expect(ko("{name:을} 즐겨찾기에 추가했어요", { name })).toBe(`${expected} 즐겨찾기에 추가했어요`);
  });

  it("tests the character before closing marks and treats either member of a pair alike", () => {
    expect(finalConsonant("음악’)")).toBe(finalConsonant("음악"));
    expect(attachParticle("노래", "을")).toBe("노래를");
    expect(attachParticle("노래", "를")).toBe("노래를");
    expect(attachParticle("책", "와")).toBe("책과");
    expect(attachParticle("사과", "은")).toBe("사과는");
  });

  it("drops particles outside Korean but keeps the quotes", () => {
    expect(en("{name:'을} was deleted", { name: "Jazz" })).toBe("‘Jazz’ was deleted");
    expect(en("{name:을}", { name: "Jazz" })).toBe("Jazz");
  });
});

describe("placeholders", () => {
  it.each([
    [1, "1 channel"],
    [0, "0 channels"],
    [2, "2 channels"],
    ["1", "1 channel"],
  ])("plural of %j", (n, expected) => {
    expect(en("{n} {n|channel|channels}", { n })).toBe(expected);
  });

  it("leaves a placeholder without a value as written", () => {
    expect(en("{n} of {total}", { n: 3 })).toBe("3 of {total}");
    expect(ko("{title:'을} 지웠어요", {})).toBe("{title:'을} 지웠어요");
  });

  it("formats large numbers and fractions with the language's grouping", () => {
    expect(formatNumber(12345, "en-US")).toBe("12,345");
    expect(formatNumber(12345, "ko-KR")).toBe("12,345");
    expect(formatNumber(1234, "en-US")).toBe("1234");
    expect(formatNumber(9999, "en-US")).toBe("9999");
    expect(formatNumber(-5, "en-US")).toBe("-5");
    expect(formatNumber(2.5, "en-US")).toBe("2.5");
    expect(formatNumber(1 / 3, "en-US")).toBe("0.333");
    expect(en("{n} songs", { n: 12345 })).toBe("12,345 songs");
  });
});

describe("pickLanguage", () => {
  it.each([
    [undefined, ["fr-FR", "ja-JP"], "ja"],
    [undefined, ["fr-FR"], "en"],
    [undefined, [], "en"],
    ["zh-TW", ["ko-KR"], "zh"],
    ["", ["KO"], "ko"],
  ])("code %j with %j gives %s", (code, preferred, expected) => {
    expect(pickLanguage(code, preferred)).toBe(expected);
  });
});
