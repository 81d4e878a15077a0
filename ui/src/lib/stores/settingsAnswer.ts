// The first screen waits for the user's settings. Asked for as the page's first module runs, the
// answer comes back while the rest of the page is evaluated and mounted instead of after it.
import { BackendApi, inShell } from "../api/backend";
import type { Settings } from "../api/settings";

let early: Promise<Settings> | null = inShell ? BackendApi.settings.get() : null;
// Its taker handles a failure; one never taken is of no interest.
early?.catch(() => {});

// The answer asked for at start, to its first taker only: any later reader asks again.
export function takeEarlySettings(): Promise<Settings> | null {
  const answer = early;
  early = null;
  return answer;
}
