// The state of the one open context menu; drawing and keys belong to the menu component.

export interface MenuItem {
  label: string;
  hint?: string;
  run?: () => void;
  disabled?: boolean;
  children?: MenuEntry[];
  radio?: boolean;
  checked?: boolean;
}

export type MenuEntry = "sep" | MenuItem;

export interface MenuState {
  x: number;
  y: number;
  items: MenuEntry[];
}

interface PointerLike {
  clientX: number;
  clientY: number;
  preventDefault(): void;
  stopPropagation(): void;
}

export class ContextMenu {
  state = $state.raw<MenuState | null>(null);

  open(event: PointerLike, items: MenuEntry[]): void {
    event.preventDefault();
    event.stopPropagation();
    this.state = { x: event.clientX, y: event.clientY, items };
  }

  // Drops the menu just under a button that opened it.
  openBelow(el: Element, items: MenuEntry[]): void {
    const rect = el.getBoundingClientRect();
    this.state = { x: rect.left, y: rect.bottom + 4, items };
  }

  close(): void {
    this.state = null;
  }
}

export const contextMenu = new ContextMenu();
