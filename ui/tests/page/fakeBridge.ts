// A stand-in for the shell's window.__QUEN__, installed before the page's scripts run. Each
// call is recorded; answers come from a table given by the test, or stay pending until the
// test releases them, in any order.

export interface FakeConfig {
  // Commands answered at once: a value, or {error} to reject with that text.
  answers?: Record<string, unknown>;
  // Commands left pending until released by the test.
  hold?: string[];
  maximized?: boolean;
  // Shell operations ("dialog.open") answered with a value instead of null.
  ops?: Record<string, unknown>;
}

export function fakeBridgeScript(config: FakeConfig): string {
  return `(() => {
  const config = ${JSON.stringify(config)};
  const calls = [];
  const ops = [];
  const opCalls = [];
  const pending = [];
  const listeners = new Map();
  let maximized = !!config.maximized;
  const answer = (entry) => {
    const table = config.answers || {};
    if (record !== undefined && entry.cmd in live) return Promise.resolve(structuredClone(live[entry.cmd](entry.args)));
    if (!(entry.cmd in table)) return Promise.reject(entry.cmd + " is not available yet");
    const value = table[entry.cmd];
    if (value && typeof value === "object" && "error" in value && Object.keys(value).length === 1)
      return Promise.reject(value.error);
    return Promise.resolve(structuredClone(value));
  };
  // settings_get and settings_set share one record, as the backend does.
  let record = (config.answers || {}).settings_get;
  const live = {
    settings_get: () => record,
    settings_set: (args) => (record = { ...record, ...(args.patch || {}) }),
  };
  const invoke = (cmd, args) => {
    const entry = { cmd, args: structuredClone(args ?? {}), at: performance.now() };
    calls.push(entry);
    if ((config.hold || []).includes(cmd))
      return new Promise((resolve, reject) => pending.push({ entry, resolve, reject }));
    return answer(entry);
  };
  const op = (group, name) => (args) => {
    ops.push(group + "." + name);
    opCalls.push({ op: group + "." + name, args: structuredClone(args ?? {}) });
    const opAnswer = (config.ops || {})[group + "." + name];
    if (opAnswer !== undefined) return Promise.resolve(structuredClone(opAnswer));
    if (name === "is_maximized") return Promise.resolve(maximized);
    if (name === "toggle_maximize") { maximized = !maximized; return Promise.resolve(null); }
    return Promise.resolve(null);
  };
  const group = (prefix, names) => Object.fromEntries(names.map((n) => [n, op(prefix, n)]));
  window.__QUEN__ = {
    invoke,
    listen: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    window: group("window", ["show", "close", "minimize", "toggle_maximize", "is_maximized", "start_dragging"]),
    dialog: group("dialog", ["open", "save"]),
    opener: group("opener", ["open_url"]),
    app: group("app", ["version"]),
  };
  window.__fake = {
    calls, ops, opCalls,
    names: () => calls.map((c) => c.cmd),
    pendingNames: () => pending.map((p) => p.entry.cmd),
    pendingCalls: () => pending.map((p) => p.entry),
    // A test's later changes to the table: an answer for a command, or holding it from now on.
    answer(cmd, value) {
      (config.answers ||= {})[cmd] = value;
    },
    hold(cmd) {
      (config.hold ||= []).push(cmd);
    },
    release(cmd, value, index = 0) {
      const at = pending.filter((p) => p.entry.cmd === cmd)[index];
      if (!at) throw new Error("nothing pending for " + cmd);
      pending.splice(pending.indexOf(at), 1);
      if (value && typeof value === "object" && "error" in value) at.reject(value.error);
      else at.resolve(value === undefined ? answer(at.entry) : value);
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) || []) handler({ event, id: 1, payload });
    },
    listening: (event) => (listeners.get(event) || new Set()).size,
  };
})();`;
}
