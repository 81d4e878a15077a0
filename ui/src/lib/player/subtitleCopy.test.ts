import { describe, expect, it } from "vitest";
import { cleanSubtitleText, dictionaryUrl, wordAround } from "./subtitleCopy";

describe("wordAround", () => {
  const at = (text: string, marker: string) => text.indexOf(marker);
  it.each([
    ["I don't know", at("I don't know", "on"), "don't"],
    ["I don't know", at("I don't know", "d"), "don't"],
    ["a --well-- b", at("a --well-- b", "el"), "well"],
    ["a --well-- b", at("a --well-- b", "-w"), "well"],
    ["know it", 4, "know"],
    ["end", 3, "end"],
    ["two  spaces", 4, null],
    ["? !", 1, null],
    ["‘rock’n’roll’", 3, "rock’n’roll"],
    ["日本語の字幕", 2, "日本語の字幕"],
    ["x 𝒜𝒷𝒸 y", 4, "𝒜𝒷𝒸"],
    ["x 𝒜𝒷𝒸 y", 8, "𝒜𝒷𝒸"],
    ["café au lait", 2, "café"],
    ["", 0, null],
  ])("%j at %i gives %j", (text, offset, word) => {
    expect(wordAround(text, offset)).toBe(word);
  });
});

describe("cleanSubtitleText", () => {
  it.each([
    ["{\\an8}Hello\\Nworld", "Hello world"],
    ["{\\i1}Hi{\\i0} there\\nfriend", "Hi there friend"],
    ["  line one  \r\n  line two ", "line one line two"],
    ["{not an override} kept", "{not an override} kept"],
    ["", ""],
  ])("%j is %j", (text, clean) => {
    expect(cleanSubtitleText(text)).toBe(clean);
  });
});

describe("dictionaryUrl", () => {
  it.each([
    ["off", "word", null],
    ["daum", "  ", null],
    ["daum", " don't ", "https://dic.daum.net/search.do?q=don't"],
    ["naver", "사전", "https://dict.naver.com/search.dict?query=%EC%82%AC%EC%A0%84"],
    ["google", "a&b", "https://www.google.com/search?q=a%26b"],
    ["bing", "word", null],
    ["constructor", "word", null],
  ])("%s with %j", (dictionary, word, url) => {
    expect(dictionaryUrl(dictionary, word)).toBe(url);
  });
});
