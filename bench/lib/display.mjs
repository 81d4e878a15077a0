// A private Xvfb, window manager and session bus for one benchmark, whatever display the
// caller sits at: figures from a desktop session would not compare with each other.
import { prepareDisplay } from "../../tests/e2e/lib/display.mjs";

const INHERITED = ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"];

export async function privateDisplay() {
  const base = { ...process.env };
  for (const name of INHERITED) delete base[name];
  return prepareDisplay(base);
}
