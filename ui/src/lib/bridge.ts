// The shell's bridge: the only way the page reaches the backend.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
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

const host = typeof window === "undefined" ? undefined : window;

// Fixed when the module loads: a plain browser has no bridge and never gets one.
export const inShell: boolean = bridgeOf(host) !== undefined;

function requireBridge(bridge: QuenBridge | undefined): QuenBridge {
  if (!bridge) throw new Error("not running in the Quen Player window");
  return bridge;
}

export function invokeOn<T>(
  bridge: QuenBridge | undefined,
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  try {
    return requireBridge(bridge).invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// The bridge may hand back the release directly or once registration completes.
export async function listenOn(
  bridge: QuenBridge | undefined,
  event: string,
  handler: (event: unknown) => void,
): Promise<Unlisten> {
  return requireBridge(bridge).listen(event, handler);
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invokeOn<T>(bridgeOf(host), cmd, args);
}

export function listen(event: string, handler: (event: unknown) => void): Promise<Unlisten> {
  return listenOn(bridgeOf(host), event, handler);
}
