// A private Xvfb, window manager and session bus for one benchmark, whatever display the
// caller sits at: figures from a desktop session would not compare with each other.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { prepareDisplay } from "../../tests/e2e/lib/display.mjs";
import { waitFor } from "../../tests/e2e/lib/webdriver.mjs";

const run = promisify(execFile);
const INHERITED = ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"];

export async function privateDisplay() {
  const base = { ...process.env };
  for (const name of INHERITED) delete base[name];
  return prepareDisplay(base);
}

// A window manager that has not yet taken over the screen would let a window map unmanaged,
// unseen by a benchmark that watches the managed windows.
export async function windowManagerReady(env) {
  await waitFor(
    async () => /0x[0-9a-f]+/i.test((await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env })).stdout),
    { what: "the window manager" },
  );
}
