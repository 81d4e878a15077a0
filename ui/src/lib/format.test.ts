import { afterEach, describe, expect, it } from "vitest";
import * as f from "./format";
import { i18n, LANGUAGES } from "./i18n/i18n.svelte";

afterEach(() => i18n.set("ko"));

describe("clock time", () => {
  it.each([
    [-75, false, "\u22121:15"],
    [3725, false, "1:02:05"],
    [59, true, "0:00:59"],
    [59.9, false, "0:59"],
    [NaN, false, "0:00"],
    [Infinity, true, "0:00"],
    [-0.4, false, "0:00"],
  ])("%s s (hours forced: %s) is %s", (s, forced, text) => {
    expect(f.clockTime(s, forced)).toBe(text);
  });
});

describe("length", () => {
  it.each([
    [30, "1분"],
    [3600, "1시간"],
    [5400, "1시간 30분"],
    [3590, "1시간"],
    [7170, "2시간"],
    [89, "1분"],
    [150, "3분"],
    [0, ""],
    [-1, ""],
  ])("%s s reads %j", (s, text) => {
    expect(f.length(s)).toBe(text);
  });
});

describe("time left", () => {
  it.each([
    [0, ""],
    [59, "곧 끝나요"],
    [600, "10분 남음"],
    [3725, "1시간 2분 남음"],
  ])("%s s reads %j", (s, text) => {
    expect(f.timeLeft(s)).toBe(text);
  });
});

describe("day", () => {
  const now = new Date(2026, 5, 15, 10, 0).getTime();
  const at = (d: number, h = 12) => new Date(2026, 5, 15 - d, h).getTime();
  it.each([
    [0, "오늘"],
    [-1, "오늘"],
    [1, "어제"],
    [6, "6일 전"],
    [7, "6월 8일"],
  ])("%s days ago reads %j", (days, text) => {
    expect(f.day(at(days), now)).toBe(text);
  });
});

describe("small formatters", () => {
  it.each([
    [1536, "1.5 KB"],
    [153600, "150 KB"],
    [512, "512 B"],
    [5 * 1024 ** 3, "5.0 GB"],
    [0, ""],
  ])("size of %s is %j", (bytes, text) => {
    expect(f.size(bytes)).toBe(text);
  });

  it.each([
    ["KBS Cool FM", "Cool"],
    ["MBC FM4U", "FM4U"],
    ["tbs eFM", "eFM"],
    ["tbs", "TBS"],
    ["YTN radio", "YTN"],
    ["radio", "RADIO"],
    ["Jazz Radio Paris", "Paris"],
    ["클래식 FM", "클래"],
    ["국악방송", "국악"],
    ["", "?"],
    ["  !!", "?"],
  ])("monogram of %j is %s", (name, text) => {
    expect(f.monogram(name)).toBe(text);
  });

  it("speed, initials, paths, hashes and progress", () => {
    expect(f.speed(1)).toBe("1.0×");
    expect(f.speed(1.255)).toBe("1.25×");
    expect(f.speed(0.5)).toBe("0.5×");
    expect(f.initial("  é-lan")).toBe("É");
    expect(f.initial("--")).toBe("?");
    expect(f.baseName("/media/clip.mp4")).toBe("clip.mp4");
    expect(f.baseName("/home/a/Videos/")).toBe("Videos");
    expect(f.isLocalPath("/home/a.mp4")).toBe(true);
    expect(f.isLocalPath("file:///home/a.mp4")).toBe(true);
    expect(f.isLocalPath("https://example.invalid/a")).toBe(false);
    expect(f.textHash("")).toBe(0x811c9dc5);
    expect(f.textHash("a")).toBe(0xe40c292c);
    expect(f.progressFraction(30, 60)).toBe(0.5);
    expect(f.progressFraction(90, 60)).toBe(1);
    expect(f.progressFraction(10, 0)).toBe(0);
    expect(f.canResume(60, 3600)).toBe(true);
    expect(f.canResume(5, 3600)).toBe(false);
    expect(f.canResume(3580, 3600)).toBe(false);
  });

  it("greets by the hour", () => {
    expect(f.greeting(new Date(2026, 0, 1, 5))).toBe("좋은 아침이에요");
    expect(f.greeting(new Date(2026, 0, 1, 12))).toBe("좋은 오후예요");
    expect(f.greeting(new Date(2026, 0, 1, 21))).toBe("좋은 저녁이에요");
    expect(f.greeting(new Date(2026, 0, 1, 4))).toBe("좋은 밤이에요");
    expect(f.dateLine(new Date(2026, 11, 16))).toBe("12월 16일 수요일");
  });

  // Written out so the first screen starts no ICU: every day of a leap year, as Intl writes it.
  it.each(LANGUAGES.map((l) => [l.id, l.tag]))("writes the dates in %s as Intl does", async (id, tag) => {
    await i18n.set(id);
    const now = new Date(2028, 11, 31).getTime();
    for (let time = new Date(2028, 0, 1).getTime(); time <= now; time += 86_400_000) {
      const date = new Date(time);
      expect(f.dateLine(date)).toBe(date.toLocaleDateString(tag, { month: "long", day: "numeric", weekday: "long" }));
      expect(f.day(time, now + 30 * 86_400_000)).toBe(date.toLocaleDateString(tag, { month: "short", day: "numeric" }));
    }
  });

  it("uses the page's language", async () => {
    await i18n.set("en");
    expect(f.length(5400)).toBe("1 hr 30 min");
    expect(f.day(new Date(2026, 5, 12).getTime(), new Date(2026, 5, 15).getTime())).toBe("3 days ago");
    expect(f.day(new Date(2026, 5, 14).getTime(), new Date(2026, 5, 15).getTime())).toBe("Yesterday");
  });
});
