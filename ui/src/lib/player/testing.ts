// A scripted engine and backend for the player's tests: every request is recorded, answers come
// from a table or stay pending until the test releases them, in any order.
import type { EngineArg } from "../api/backend";
import type { HistoryEntry, HistoryItem, MpvEvent } from "../api/types";
import { PlayerStore, type PlayerBackend, type PlayerEngine } from "./player.svelte";

export interface Call {
  kind: "command" | "async" | "set" | "get" | "observe" | "backend";
  name: string;
  args: unknown[];
}

interface Pending {
  call: Call;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export class FakeEngine implements PlayerEngine {
  calls: Call[] = [];
  pending: Pending[] = [];
  handlers = new Set<(event: MpvEvent) => void>();
  // Keyed "get:name", "set:name", "command:name", "async:name": a value, an Error to refuse,
  // or "hold" to leave pending.
  answers = new Map<string, unknown>();
  props = new Map<string, unknown>();

  #answer(call: Call): Promise<unknown> {
    const key = `${call.kind}:${call.name}`;
    this.calls.push(call);
    const answer = this.answers.get(key);
    if (answer === "hold")
      return new Promise((resolve, reject) => this.pending.push({ call, resolve, reject }));
    if (answer instanceof Error) return Promise.reject(answer.message);
    if (typeof answer === "function") {
      try {
        return Promise.resolve((answer as (c: Call) => unknown)(call));
      } catch (error) {
        return Promise.reject(error instanceof Error ? error.message : error);
      }
    }
    if (call.kind === "get") {
      if (answer !== undefined) return Promise.resolve(answer);
      if (this.props.has(call.name)) return Promise.resolve(this.props.get(call.name));
      return Promise.reject(`get ${call.name}: property unavailable`);
    }
    if (call.kind === "set") this.props.set(call.name, call.args[0]);
    return Promise.resolve(answer ?? null);
  }

  command = (...args: EngineArg[]) => this.#answer({ kind: "command", name: String(args[0]), args: args.slice(1) });
  commandAsync = (...args: EngineArg[]) => this.#answer({ kind: "async", name: String(args[0]), args: args.slice(1) });
  set = (name: string, value: EngineArg) => this.#answer({ kind: "set", name, args: [value] });
  get = <T = unknown>(name: string) => this.#answer({ kind: "get", name, args: [] }) as Promise<T>;
  observe = (names: string[]) => this.#answer({ kind: "observe", name: "observe", args: names });
  onEvent = (handler: (event: MpvEvent) => void) => {
    this.handlers.add(handler);
    return Promise.resolve(() => this.handlers.delete(handler));
  };

  emit(event: MpvEvent): void {
    for (const handler of this.handlers) handler(event);
  }

  prop(name: string, value: unknown): void {
    this.emit({ type: "property-change", name, value });
  }

  release(kind: Call["kind"], name: string, value?: unknown, index = 0): void {
    const matching = this.pending.filter((p) => p.call.kind === kind && p.call.name === name);
    const at = matching[index];
    if (!at) throw new Error(`nothing pending for ${kind}:${name}`);
    this.pending.splice(this.pending.indexOf(at), 1);
    if (value instanceof Error) at.reject(value.message);
    else at.resolve(value ?? null);
  }

  // "command:loadfile x replace", "set:pause false", …
  log(kinds: Call["kind"][] = ["command", "async", "set"]): string[] {
    return this.calls
      .filter((c) => kinds.includes(c.kind))
      .map((c) => [`${c.kind}:${c.name}`, ...c.args.map(String)].join(" "));
  }

  clear(): void {
    this.calls = [];
  }
}

export class FakeBackend implements PlayerBackend {
  upserts: HistoryItem[] = [];
  positions = new Map<string, number | null>();
  entries = new Map<string, HistoryEntry | null>();
  holdPosition = false;
  pendingPositions: Array<{ url: string; resolve: (v: number | null) => void }> = [];
  resolves: Array<{ url: string; fresh: boolean; resolve: (v: string) => void; reject: (e: unknown) => void }> = [];
  calls: string[] = [];

  historyPosition = (url: string) => {
    this.calls.push(`history_position ${url}`);
    if (this.holdPosition) return new Promise<number | null>((resolve) => this.pendingPositions.push({ url, resolve }));
    return Promise.resolve(this.positions.get(url) ?? null);
  };
  historyUpsert = (item: HistoryItem) => {
    this.upserts.push(structuredClone(item));
    return Promise.resolve(null);
  };
  historyGet = (url: string) => {
    this.calls.push(`history_get ${url}`);
    return Promise.resolve(this.entries.get(url) ?? null);
  };
  kboxResolve = (url: string, fresh: boolean) =>
    new Promise<string>((resolve, reject) => this.resolves.push({ url, fresh, resolve, reject }));
}

export class FakeClock {
  time = 1000;
  now = () => this.time;
  advance(ms: number): void {
    this.time += ms;
  }
}

export function fakePlayer(options: { resume?: boolean } = {}) {
  const engine = new FakeEngine();
  const backend = new FakeBackend();
  const clock = new FakeClock();
  const store = new PlayerStore({
    engine,
    backend,
    inShell: true,
    clock: clock.now,
    resumeSetting: () => options.resume ?? true,
  });
  return { engine, backend, clock, store };
}

export const flush = async (rounds = 8) => {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
};
