// The page's shared icon set on a 24-unit grid: outlines unless an icon is filled.
export interface IconShape {
  d: string;
  fill?: boolean;
  // Outlines with rounded joins (the rest keep mitred corners).
  round?: boolean;
  stroke?: number;
}

const HEART = "M12 20s-7.5-4.6-7.5-10.2A4.3 4.3 0 0 1 12 7.1a4.3 4.3 0 0 1 7.5 2.7C19.5 15.4 12 20 12 20z";
const REPEAT = "M4 11V9.5A3.5 3.5 0 0 1 7.5 6H19M16 3l3 3-3 3M20 13v1.5a3.5 3.5 0 0 1-3.5 3.5H5M8 21l-3-3 3-3";

export const ICONS: Readonly<Record<string, IconShape>> = {
  home: { d: "M4 11l8-7 8 7v9h-5v-6H9v6H4z", round: true },
  film: { d: "M4 5h16v14H4zM8 5v14M16 5v14M4 9h4M4 15h4M16 9h4M16 15h4", round: true },
  radio: { d: "M4 9h16v11H4zM7 9l10-5M15 14.5a2 2 0 1 0 0 .01M7 13h4M7 16h4", round: true },
  mic: { d: "M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM5 11a7 7 0 0 0 14 0M12 18v3" },
  tv: { d: "M3 7h18v12H3zM8 3l4 4 4-4", round: true },
  search: { d: "M11 4a7 7 0 1 0 0 14a7 7 0 1 0 0-14zM20 20l-4-4" },
  folder: { d: "M3 6h6l2 2h10v11H3z", round: true },
  plus: { d: "M12 5v14M5 12h14" },
  sidebar: { d: "M4 5h16v14H4zM9 5v14", round: true },
  settings: {
    d: "M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6zM19 12l2-1-1-3-2 .3-1.3-1.3.3-2-3-1-1 2h-2l-1-2-3 1 .3 2L6 7.3 4 7 3 10l2 1v2l-2 1 1 3 2-.3 1.3 1.3-.3 2 3 1 1-2h2l1 2 3-1-.3-2 1.3-1.3 2 .3 1-3-2-1z",
    round: true,
  },
  heart: { d: HEART, round: true },
  "heart-fill": { d: HEART, fill: true },
  play: { d: "M7.5 4.8v14.4a.8.8 0 0 0 1.2.7l11-7.2a.8.8 0 0 0 0-1.4l-11-7.2a.8.8 0 0 0-1.2.7z", fill: true },
  pause: { d: "M6.5 5h3.5v14H6.5zM14 5h3.5v14H14z", fill: true },
  prev: { d: "M18 5.5v13L8.5 12zM5.5 5.5h2.2v13H5.5z", fill: true },
  next: { d: "M6 5.5v13l9.5-6.5zM16.3 5.5h2.2v13h-2.2z", fill: true },
  volume: { d: "M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6M18.5 6.5a8 8 0 0 1 0 11", round: true },
  "volume-low": { d: "M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6", round: true },
  mute: { d: "M4 9h4l5-4v14l-5-4H4zM16 9.5l5 5M21 9.5l-5 5", round: true },
  moon: { d: "M20 14.5A8.2 8.2 0 1 1 9.5 4a6.6 6.6 0 0 0 10.5 10.5z", round: true },
  alarm: { d: "M12 6a7 7 0 1 0 0 14a7 7 0 1 0 0-14zM12 9.5V13l2.5 1.5M4 6l3-2.5M20 6l-3-2.5" },
  mini: { d: "M3 5h18v14H3zM12 12h7v5h-7z", round: true },
  check: { d: "M5 12.5l4.5 4.5L19 7.5", round: true },
  "chevron-right": { d: "M9 5l7 7-7 7", round: true },
  "chevron-left": { d: "M15 5l-7 7 7 7", round: true },
  "chevron-down": { d: "M5 9l7 7 7-7", round: true },
  "arrow-right": { d: "M4 12h16M14 6l6 6-6 6", round: true },
  close: { d: "M6 6l12 12M18 6L6 18" },
  minimize: { d: "M5 12h14" },
  maximize: { d: "M6 6h12v12H6z" },
  restore: { d: "M8 8h10v10H8zM6 16V6h10" },
  "win-close": { d: "M6 6l12 12M18 6L6 18" },
  record: { d: "M12 5.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z", fill: true },
  download: { d: "M12 4v11M7 10l5 5 5-5M5 20h14", round: true },
  bell: { d: "M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 1.5h-15zM10 20.5a2 2 0 0 0 4 0", round: true },
  info: { d: "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM12 11v6M12 7.5h.01" },
  warning: { d: "M12 3.5L2.5 20h19zM12 10v4.5M12 17.5h.01", round: true },
  sparkle: {
    d: "M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8zM18.5 15l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z",
    round: true,
  },
  expand: { d: "M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5", round: true },
  pip: { d: "M3 5h18v12H3zM13 10h6v5h-6zM8 21h8", round: true },
  subtitle: { d: "M3 6h18v12H3zM7 11h4M13 11h4M7 14.5h10", round: true },
  speed: { d: "M4 17a8 8 0 1 1 16 0M12 17l4.5-5.5M12 17h.01", round: true },
  camera: { d: "M4 8h4l2-3h4l2 3h4v11H4zM12 10a3.5 3.5 0 1 0 0 7a3.5 3.5 0 1 0 0-7z", round: true },
  repeat: { d: REPEAT, round: true },
  list: { d: "M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01" },
  shuffle: { d: "M4 7h3c5 0 5 10 10 10h3M4 17h3c1.7 0 2.8-1.2 3.8-2.8M13.2 9.8C14.2 8.2 15.3 7 17 7h3M17 4l3 3-3 3M17 14l3 3-3 3", round: true },
  "repeat-one": { d: `${REPEAT}M11.2 10.4l1.3-.9v5`, round: true },
  queue: { d: "M4 6h16M4 11h16M4 16h8M16 14.5v6l4.5-3z", round: true },
  more: { d: "M6 10.8a1.2 1.2 0 1 0 0 2.4a1.2 1.2 0 1 0 0-2.4zM12 10.8a1.2 1.2 0 1 0 0 2.4a1.2 1.2 0 1 0 0-2.4zM18 10.8a1.2 1.2 0 1 0 0 2.4a1.2 1.2 0 1 0 0-2.4z" },
  disc: { d: "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM12 10a2 2 0 1 0 0 4a2 2 0 1 0 0-4z" },
  user: { d: "M12 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8zM4.5 20a7.5 7.5 0 0 1 15 0" },
  lyrics: { d: "M4 6h11M4 10h11M4 14h6M18 7v9.5M18 16.5a2 2 0 1 1-2-2h2", round: true },
  music: { d: "M9 18V6l11-2v12M9 18a3 3 0 1 1-6 0a3 3 0 1 1 6 0zM20 16a3 3 0 1 1-6 0a3 3 0 1 1 6 0z", round: true },
  pin: { d: "M9 4h6l-1 6 3 3H7l3-3zM12 13v7", round: true },
  link: { d: "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1" },
  trash: { d: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6", round: true },
  upload: { d: "M12 20V9M7 14l5-5 5 5M5 4h14", round: true },
  keyboard: { d: "M3 6h18v12H3zM7 10h.01M11 10h.01M15 10h.01M7 14h10", round: true },
  refresh: { d: "M20 12a8 8 0 1 1-2.3-5.7M20 4v4h-4", round: true },
  globe: { d: "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM3 12h18M12 3c3 3.5 3 14.5 0 18M12 3c-3 3.5-3 14.5 0 18" },
};

export const ICON_NAMES = Object.keys(ICONS);

// The step icons' circular arrows: counter-clockwise for "back-", clockwise for "fwd-".
const BACK_ARROW = "M4.5 12a7.5 7.5 0 1 0 2.2-5.3M4.5 4v3.7h3.7";
const FWD_ARROW = "M19.5 12a7.5 7.5 0 1 1-2.2-5.3M19.5 4v3.7h-3.7";

export type StepDirection = "back" | "fwd";

// "back-30" and "fwd-10" are step icons, but only when a text is given to draw in them.
export function stepDirection(name: string, text: string | undefined): StepDirection | null {
  if (text === undefined) return null;
  if (/^back-./.test(name)) return "back";
  if (/^fwd-./.test(name)) return "fwd";
  return null;
}

export const stepArrow = (direction: StepDirection) => (direction === "back" ? BACK_ARROW : FWD_ARROW);

// A Hangul syllable is as wide as two figures, so "1분" is as long as "100".
export function stepTextWidth(text: string): number {
  let width = 0;
  for (const ch of text) width += /[\uAC00-\uD7A3\u1100-\u11FF\u3130-\u318F]/.test(ch) ? 2 : 1;
  return width;
}

export const stepFontSize = (text: string) => (stepTextWidth(text) > 2 ? 5.6 : 7);
