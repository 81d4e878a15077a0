// The window operations of the frame; a failure is only written to the console.
import { inShell, shellOp } from "../api/backend";

async function run<T>(name: string, fallback: T, args: Record<string, unknown> = {}): Promise<T> {
  if (!inShell) return fallback;
  try {
    return await shellOp<T>("window", name, args);
  } catch (error) {
    console.error(`window ${name} failed`, error);
    return fallback;
  }
}

export const windowOps = {
  minimize: () => run("minimize", null),
  toggleMaximize: () => run("toggle_maximize", null),
  close: () => run("close", null),
  isMaximized: () => run("is_maximized", false),
  startDragging: () => run("start_dragging", null),
};
