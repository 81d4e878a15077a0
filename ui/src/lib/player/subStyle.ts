// The choices the subtitle style controls offer, and the sample line's outline.
import { t } from "../i18n/i18n.svelte";

export const SUB_FONTS: Array<{ family: string; label: string }> = [
  { family: "Malgun Gothic", label: "맑은 고딕" },
  { family: "NanumGothic", label: "나눔고딕" },
  { family: "NanumBarunGothic", label: "나눔바른고딕" },
  { family: "NanumSquare", label: "나눔스퀘어" },
  { family: "Pretendard", label: "Pretendard" },
  { family: "Noto Sans KR", label: "Noto Sans KR" },
  { family: "Gulim", label: "굴림" },
  { family: "Dotum", label: "돋움" },
  { family: "Batang", label: "바탕" },
];

export const SUB_COLORS = [
  { value: "#FFFFFF", label: "흰색" },
  { value: "#FFF06A", label: "노랑" },
  { value: "#B6F28C", label: "연두" },
  { value: "#8FD8FF", label: "하늘" },
] as const;

export const SUB_OUTLINES = [
  { value: 0, label: "없음" },
  { value: 2, label: "얇게" },
  { value: 3, label: "보통" },
  { value: 5, label: "두껍게" },
] as const;

const fixed = (v: number) => (Math.abs(v) < 0.05 ? 0 : v).toFixed(1);

// Eight black shadows around the text, at radius max(1, n × 0.7) px.
export function outlineShadow(border: number): string {
  if (!(border > 0)) return "none";
  const r = Math.max(1, border * 0.7);
  return Array.from({ length: 8 }, (_, k) => {
    const a = (k * Math.PI) / 4;
    const x = fixed(Math.cos(a) * r);
    const y = fixed(Math.sin(a) * r);
    return `${x}px ${y}px 0 #000`;
  }).join(", ");
}

export function positionText(subPos: number): string {
  if (subPos >= 100) return t("맨 아래");
  return t("{pct}% 위로", { pct: Math.round(((100 - subPos) / 50) * 100) });
}
