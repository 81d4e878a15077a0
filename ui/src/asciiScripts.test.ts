// The built scripts are escaped to ASCII; what they compute must not change.
import { describe, expect, it } from "vitest";
import { asciiOnly } from "../vite.config";

describe("asciiOnly", () => {
  it("keeps what strings, templates, expressions and names mean", () => {
    const source = `
      const 이름 = "한국어 é";
      const html = \`<p title="재생">\${이름} 😀</p>\`;
      const hangul = /^[가-힣]+$/u.test("재생목록");
      const emoji = /😀/u.test("a😀b");
      return [이름, html, hangul, emoji, "😀".length, \`줄\\n바꿈\`];`;
    const escaped = asciiOnly(source);
    expect(/^[\x00-\x7f]*$/.test(escaped)).toBe(true);
    expect(new Function(escaped)()).toEqual(new Function(source)());
  });

  it("leaves ASCII alone", () => {
    const source = 'const a = `x${1}` + "\\u00e9" + /[a-z]/.source;';
    expect(asciiOnly(source)).toBe(source);
  });
});
