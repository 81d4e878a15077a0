// The shell's bridge: the only way the page reaches the backend (used through api/backend.ts).

export type Unlisten = () => void;

export interface QuenBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: unknown) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    __QUEN__?: QuenBridge;
  }
}

export function bridgeOf(host: { __QUEN__?: QuenBridge } | undefined): QuenBridge | undefined {
  return host?.__QUEN__;
}

// Fixed when the module loads: a plain browser has no bridge and never gets one.
export const inShell: boolean = bridgeOf(typeof window === "undefined" ? undefined : window) !== undefined;
