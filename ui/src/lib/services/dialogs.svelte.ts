// The one ask-and-confirm dialog of the page.

export interface DialogField {
  value: string;
  label?: string;
  placeholder?: string;
  suffix?: string;
  numeric?: boolean;
}

export interface DialogRequest {
  title: string;
  message?: string;
  fields: DialogField[];
  ok: string;
  danger?: boolean;
  validate?: (values: string[]) => string | null | undefined;
}

interface OpenRequest extends DialogRequest {
  answer: (values: string[] | null) => void;
}

export class Dialogs {
  current = $state.raw<OpenRequest | null>(null);

  ask(request: DialogRequest): Promise<string[] | null> {
    this.done(null);
    return new Promise((answer) => {
      this.current = { ...request, answer };
    });
  }

  async confirm(title: string, message: string, ok: string, danger = false): Promise<boolean> {
    const values = await this.ask({ title, message, fields: [], ok, danger });
    return values !== null;
  }

  done(values: string[] | null): void {
    const open = this.current;
    if (!open) return;
    this.current = null;
    open.answer(values);
  }
}

export const dialogs = new Dialogs();
