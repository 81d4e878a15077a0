// Which screen the frame shows, and whether the player covers it.

export type ViewId =
  | "home"
  | "launcher"
  | "welcome"
  | "videos"
  | "music"
  | "radio"
  | "live"
  | "podcast"
  | "settings";

export class Nav {
  view = $state<ViewId>("home");
  playerOpen = $state(false);
  mini = $state(false);
  commandPaletteOpen = $state(false);
  settingsCat = $state<string | null>(null);
  readonly playerOnly = $derived(this.view === "launcher");
  #returnView: ViewId = "home";

  go(view: ViewId): void {
    this.view = view;
    this.playerOpen = view === "launcher";
    if (view === "launcher") this.#returnView = "launcher";
  }

  openPlayer(): void {
    if (!this.playerOpen) this.#returnView = this.view;
    this.playerOpen = true;
  }

  closePlayer(): void {
    this.view = this.#returnView;
    this.playerOpen = this.#returnView === "launcher";
  }
}

export const nav = new Nav();

export const SIDEBAR_STORAGE_KEY = "quen.sidebar.collapsed";
const NARROW_BELOW = 900;

function readPref(): boolean {
  try {
    return window.localStorage.getItem(SIDEBAR_STORAGE_KEY) === "1";
  } catch {
    return false;
  }
}

export class Sidebar {
  pref = $state(false);
  narrow = $state(false);
  #opened = $state(false);
  readonly collapsed = $derived(this.narrow ? !this.#opened : this.pref);

  constructor(pref: boolean) {
    this.pref = pref;
  }

  toggle(): void {
    if (this.narrow) {
      this.#opened = !this.#opened;
      return;
    }
    this.pref = !this.pref;
    try {
      window.localStorage.setItem(SIDEBAR_STORAGE_KEY, this.pref ? "1" : "0");
    } catch {
      // the choice is only forgotten
    }
  }

  setWidth(width: number): void {
    const narrow = width < NARROW_BELOW;
    if (narrow !== this.narrow) this.#opened = false;
    this.narrow = narrow;
  }

  track(target: Window = window): () => void {
    const measure = () => this.setWidth(target.innerWidth);
    measure();
    target.addEventListener("resize", measure);
    return () => target.removeEventListener("resize", measure);
  }
}

export const sidebar = new Sidebar(typeof window === "undefined" ? false : readPref());
