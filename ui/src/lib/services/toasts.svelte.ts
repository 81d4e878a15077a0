// Notices and failures at the bottom of the window: at most three, replaced in place by key.

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  text: string;
  action?: ToastAction;
  key?: string;
}

const VISIBLE = 3;

export class Toasts {
  items = $state.raw<Toast[]>([]);
  #nextId = 0;
  #timers = new Map<number, ReturnType<typeof setTimeout>>();

  #arm(id: number, ms: number): void {
    clearTimeout(this.#timers.get(id));
    this.#timers.set(
      id,
      setTimeout(() => this.dismiss(id), ms),
    );
  }

  show(text: string, action?: ToastAction, ms = 3200, key?: string): number {
    const same = key === undefined ? undefined : this.items.find((item) => item.key === key);
    if (same) {
      this.items = this.items.map((item) => (item.id === same.id ? { ...item, text, action } : item));
      this.#arm(same.id, ms);
      return same.id;
    }
    const id = ++this.#nextId;
    const kept = this.items.slice(-(VISIBLE - 1));
    for (const dropped of this.items.slice(0, this.items.length - kept.length)) {
      clearTimeout(this.#timers.get(dropped.id));
      this.#timers.delete(dropped.id);
    }
    this.items = [...kept, { id, text, action, key }];
    this.#arm(id, ms);
    return id;
  }

  dismiss(id: number): void {
    clearTimeout(this.#timers.get(id));
    this.#timers.delete(id);
    this.items = this.items.filter((item) => item.id !== id);
  }
}

export const toasts = new Toasts();
