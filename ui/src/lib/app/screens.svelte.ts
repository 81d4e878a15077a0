// Screens loaded on first need; the registry is filled by the page's feature list.
import type { Component } from "svelte";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type AnyComponent = Component<any>;
type Loader = () => Promise<{ default: AnyComponent }>;

export class LazyScreen {
  component = $state.raw<AnyComponent | null>(null);
  #pending: Promise<AnyComponent> | null = null;

  constructor(private readonly loader: Loader) {}

  load(): Promise<AnyComponent> {
    this.#pending ??= this.loader().then(
      (module) => {
        this.component = module.default;
        return module.default;
      },
      (error: unknown) => {
        this.#pending = null;
        throw error;
      },
    );
    return this.#pending;
  }
}

export const SCREEN_KEYS = [
  "player",
  "welcome",
  "videos",
  "music",
  "radio",
  "podcast",
  "live",
  "settings",
  "nowPlaying",
  "palette",
] as const;
export type ScreenKey = (typeof SCREEN_KEYS)[number];

export const PRELOAD_ORDER: readonly ScreenKey[] = [
  "player",
  "nowPlaying",
  "videos",
  "music",
  "radio",
  "podcast",
  "live",
  "settings",
  "palette",
];

const empty: Loader = () => import("../components/EmptyScreen.svelte");

export const screens = Object.fromEntries(SCREEN_KEYS.map((key) => [key, new LazyScreen(empty)])) as Record<
  ScreenKey,
  LazyScreen
>;

const registered = new Set<ScreenKey>();

// One owner per screen: a second registration of a key throws.
export function registerScreen(key: ScreenKey, loader: Loader): void {
  if (registered.has(key)) throw new Error(`screen "${key}" is registered twice`);
  registered.add(key);
  screens[key] = new LazyScreen(loader);
}
