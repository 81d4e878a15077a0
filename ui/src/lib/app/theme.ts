// Keeps the root's "data-theme" in step with the `theme` setting and the system preference.
import { textKey } from "../i18n/i18n.svelte";

export const THEMES = [
  {
    id: "midnight",
    label: textKey("미드나잇"),
    description: textKey("깊은 청회색 · 앰버"),
    scheme: "dark",
    swatch: ["#14161b", "#1b1e25", "#292d36", "#ffb224"],
  },
  {
    id: "graphite",
    label: textKey("그래파이트"),
    description: textKey("부드러운 차콜 · 민트"),
    scheme: "dark",
    swatch: ["#1b1b1d", "#232325", "#323235", "#5fdcb3"],
  },
  {
    id: "ocean",
    label: textKey("오션"),
    description: textKey("짙은 남색 · 하늘색"),
    scheme: "dark",
    swatch: ["#0f1924", "#15212e", "#223244", "#56c4ff"],
  },
  {
    id: "latte",
    label: textKey("라떼"),
    description: textKey("따뜻한 베이지 · 카라멜"),
    scheme: "light",
    swatch: ["#e6e0d6", "#efeae2", "#ddd5c9", "#8a4f05"],
  },
  {
    id: "mist",
    label: textKey("미스트"),
    description: textKey("차분한 푸른 회색 · 코발트"),
    scheme: "light",
    swatch: ["#dde3ea", "#e8edf2", "#d3dae3", "#2459b8"],
  },
  {
    id: "plum",
    label: textKey("플럼"),
    description: textKey("자줏빛 저녁 · 로즈"),
    scheme: "dark",
    swatch: ["#19141e", "#211a28", "#31283b", "#ff8fb8"],
  },
  {
    id: "sage",
    label: textKey("세이지"),
    description: textKey("세이지 그린 · 포레스트"),
    scheme: "light",
    swatch: ["#dde4d9", "#e8ede4", "#d2dbcd", "#2c6a42"],
  },
] as const;

export type ThemeId = (typeof THEMES)[number]["id"];
export type ThemeChoice = ThemeId | "system";

export const THEME_STORAGE_KEY = "quen.theme";
const LIGHT_QUERY = "(prefers-color-scheme: light)";
const ALIASES: Record<string, ThemeId> = { dark: "midnight", light: "latte" };
const IDS = new Set<string>(THEMES.map((theme) => theme.id));

export function normalise(setting: string): ThemeChoice {
  if (setting === "system") return "system";
  const id = ALIASES[setting] ?? setting;
  return IDS.has(id) ? (id as ThemeId) : "midnight";
}

export function resolve(setting: string, prefersLight: boolean): ThemeId {
  const choice = normalise(setting);
  if (choice !== "system") return choice;
  return prefersLight ? "latte" : "midnight";
}

interface MediaQuery {
  matches: boolean;
  addEventListener(type: "change", listener: () => void): void;
  removeEventListener(type: "change", listener: () => void): void;
}

export interface ThemeEnv {
  root: { getAttribute(name: string): string | null; setAttribute(name: string, value: string): void };
  storage: () => Pick<Storage, "setItem"> | null;
  media: () => MediaQuery | null;
}

export function browserThemeEnv(): ThemeEnv {
  return {
    root: document.documentElement,
    storage: () => window.localStorage,
    media: () => (typeof window.matchMedia === "function" ? window.matchMedia(LIGHT_QUERY) : null),
  };
}

function safely<T>(read: () => T, fallback: T): T {
  try {
    return read();
  } catch {
    return fallback;
  }
}

export class ThemeController {
  #setting: string;
  #query: MediaQuery | null;
  #onSystemChange = () => {
    if (normalise(this.#setting) === "system") this.apply(this.#setting);
  };

  constructor(
    private readonly env: ThemeEnv,
    setting: string,
  ) {
    this.#setting = setting;
    this.#query = safely(() => env.media(), null);
    safely(() => this.#query?.addEventListener("change", this.#onSystemChange), undefined);
    this.apply(setting);
  }

  apply(setting: string): ThemeId {
    this.#setting = setting;
    const prefersLight = safely(() => this.#query?.matches === true, false);
    const id = resolve(setting, prefersLight);
    if (this.env.root.getAttribute("data-theme") !== id) this.env.root.setAttribute("data-theme", id);
    safely(() => this.env.storage()?.setItem(THEME_STORAGE_KEY, normalise(setting)), undefined);
    return id;
  }

  stop(): void {
    safely(() => this.#query?.removeEventListener("change", this.#onSystemChange), undefined);
  }
}
