// The player's short on-screen confirmations.

export type OsdKind =
  | "pause"
  | "seek"
  | "volume"
  | "speed"
  | "subdelay"
  | "audiodelay"
  | "ab"
  | "info"
  | "screenshot";

export class Osd {
  text = $state("");
  kind = $state<OsdKind | null>(null);
  // Changes when a message appears from nothing or of another kind: the view restarts its animation.
  seq = $state(0);
  #timer: ReturnType<typeof setTimeout> | undefined;

  show(kind: OsdKind, text: string, ms = 900): void {
    if (this.kind !== kind || this.text === "") this.seq++;
    this.kind = kind;
    this.text = text;
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => this.clear(), ms);
  }

  clear(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.text = "";
    this.kind = null;
  }
}

export const osd = new Osd();
