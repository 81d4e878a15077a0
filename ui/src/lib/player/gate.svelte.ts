// The frame ticker's player gate: animation frames only while something on screen moves, or
// for a second after the user touches anything.
import { frameTicker as tickerStore, type FrameTicker } from "../services/frameTicker";
import { nav as navStore } from "../stores/nav.svelte";
import { playerUi as uiStore, type PlayerUi } from "./actions.svelte";
import { player as playerStore, type PlayerStore } from "./player.svelte";

const INPUT_WINDOW_MS = 1000;
const INPUTS = ["keydown", "pointerdown", "pointermove", "wheel"] as const;

export interface GateDeps {
  ticker: FrameTicker;
  player: PlayerStore;
  ui: PlayerUi;
  mini: () => boolean;
  clock: () => number;
  target: EventTarget;
}

export function installTickerGate(deps: GateDeps): () => void {
  const { ticker, player, ui, mini, clock, target } = deps;
  let lastInput = -Infinity;
  const playing = () => !player.paused && !player.idle && !player.eof && !player.buffering;
  ticker.setGate(
    () =>
      (playing() && (ui.controlsVisible || mini())) ||
      ui.previewTime !== null ||
      ui.dragging ||
      clock() - lastInput < INPUT_WINDOW_MS,
  );
  const onInput = () => {
    lastInput = clock();
    ticker.kick();
  };
  const options = { capture: true, passive: true };
  for (const name of INPUTS) target.addEventListener(name, onInput, options);
  const stopEffects = $effect.root(() => {
    $effect(() => {
      void [player.duration, player.speed, player.kind, player.seekable, ui.showRemaining, ui.dragging];
      ticker.kick();
    });
    $effect(() => {
      void [player.timePos, player.cacheTime];
      const still = player.paused || player.idle || player.eof || player.buffering;
      if (still || ui.controlsVisible || mini()) ticker.kick();
    });
  });
  return () => {
    for (const name of INPUTS) target.removeEventListener(name, onInput, options);
    stopEffects();
    ticker.resetGate();
  };
}

export const installFrameTickerGate = () =>
  installTickerGate({
    ticker: tickerStore,
    player: playerStore,
    ui: uiStore,
    mini: () => navStore.mini,
    clock: () => performance.now(),
    target: window,
  });
