import { describe, expect, it } from "vitest";
import { i18n } from "../i18n/i18n.svelte";
import {
  bitDepth,
  chapterIndexAt,
  chapterLabel,
  codecName,
  decoderLabel,
  hdrLabel,
  isLocalAddress,
  resolutionLabel,
  trackDetail,
  trackLabel,
  videoSummary,
} from "./labels";
import type { Track } from "./player.svelte";

describe("media labels", () => {
  it.each([
    [1920, 800, "1080p"],
    [1280, 536, "720p"],
    [640, 360, "360p"],
    [3840, 1600, "2160p"],
    [7680, 4320, "4320p"],
    [2560, 1080, "1440p"],
    [0, 1080, ""],
  ])("%i × %i is %s", (w, h, label) => expect(resolutionLabel(w, h)).toBe(label));

  it.each([
    ["yuv420p10le", 10],
    ["nv12", 8],
    ["p010", 10],
    ["yuv444p12", 12],
    ["gbrp16be", 16],
    [undefined, 8],
  ])("%s has depth %i", (format, depth) => expect(bitDepth(format)).toBe(depth));

  it("names codecs, decoders and HDR", () => {
    expect(codecName("HEVC")).toBe("HEVC");
    expect(codecName("eac3")).toBe("E-AC-3");
    expect(codecName("weird")).toBe("WEIRD");
    expect(codecName(undefined)).toBe("");
    expect(decoderLabel("d3d11va-copy")).toBe("D3D11VA (copy)");
    expect(decoderLabel("vaapi")).toBe("VAAPI");
    expect(decoderLabel("no")).toBe("소프트웨어");
    expect(hdrLabel({ gamma: "pq" })).toBe("HDR10");
    expect(hdrLabel({ transfer: "hlg" })).toBe("HLG");
    expect(hdrLabel({ gamma: "bt.1886" })).toBe("");
  });

  it("sums up a video in one line", () => {
    const tracks: Track[] = [{ id: 1, type: "video", codec: "hevc", selected: true }];
    expect(videoSummary({ w: 3840, h: 2160, pixelformat: "yuv420p10le", gamma: "pq" }, "vaapi", tracks)).toBe(
      "2160p · HEVC 10bit · HDR10 · 하드웨어 가속",
    );
    expect(videoSummary({ w: 640, h: 360, pixelformat: "yuv420p" }, "no", tracks)).toBe("360p · HEVC · 소프트웨어 디코딩");
    expect(videoSummary(null, "no", tracks)).toBe("");
  });

  it("labels tracks", () => {
    const audio: Track = { id: 2, type: "audio", lang: "kor", title: "Korean", codec: "eac3", "demux-channel-count": 6 };
    expect(trackLabel(audio)).toBe("한국어 · Korean");
    expect(trackDetail(audio)).toBe("E-AC-3 · 6ch");
    expect(trackLabel({ ...audio, title: "한국어 더빙" })).toBe("한국어");
    expect(trackLabel({ id: 3, type: "sub", "external-filename": "/home/a/x.ko.srt" })).toBe("x.ko.srt");
    expect(trackLabel({ id: 4, type: "sub" })).toBe("트랙 4");
    expect(trackDetail({ id: 3, type: "sub", codec: "subrip", external: true })).toBe("SRT · 자동으로 찾음");
    expect(trackDetail({ id: 3, type: "sub", codec: "ass" })).toBe("ASS · 영상에 포함");
  });

  it("finds and names chapters", async () => {
    const chapters = [
      { title: "Chapter 03", time: 0 },
      { title: "12", time: 60 },
      { title: "01:30", time: 120 },
      { title: "Opening", time: 180 },
      { title: "chap.", time: 240 },
    ];
    expect(chapters.map((_, i) => chapterLabel(chapters, i))).toEqual(["1장", "2장", "3장", "4장 · Opening", "5장"]);
    expect(chapterLabel(chapters, 9)).toBe("");
    await i18n.set("en");
    expect([chapterLabel(chapters, 0), chapterLabel(chapters, 3)]).toEqual(["Chapter 1", "Chapter 4 · Opening"]);
    await i18n.set("ko");
    expect(chapterIndexAt(chapters, 59.9995)).toBe(1);
    expect(chapterIndexAt(chapters, 59.99)).toBe(0);
    expect(chapterIndexAt([{ time: 5 }], 1)).toBe(-1);
  });

  it("tells local addresses", () => {
    expect(isLocalAddress("/home/x.mkv")).toBe(true);
    expect(isLocalAddress("FILE:///x")).toBe(true);
    expect(isLocalAddress("c:/x")).toBe(true);
    expect(isLocalAddress("https://x")).toBe(false);
    expect(isLocalAddress(null)).toBe(false);
  });
});
