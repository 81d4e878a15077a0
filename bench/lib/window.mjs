// The real program in the benchmarks that time it through WebDriver: a private display for the
// whole benchmark, and one start of the program on a data folder of its own.
import { rmSync } from "node:fs";
import { Quen } from "../../tests/e2e/lib/quen.mjs";
import { waitFor } from "../../tests/e2e/lib/webdriver.mjs";
import { privateDisplay } from "./display.mjs";
import { benchFolder, dataFolder } from "./fixtures.mjs";
import { loadLine } from "./stats.mjs";

// Runs `body` with a media folder of its own under a private display, the machine's load
// printed before and after.
export async function inPrivateDisplay(binary, name, body) {
  const media = benchFolder(`${name}-media`);
  const display = await privateDisplay();
  Object.assign(process.env, display.env, { QUEN_E2E_BIN: binary });
  try {
    console.log(loadLine());
    await body(media);
    console.log(loadLine());
  } finally {
    await display.stop();
    rmSync(media, { recursive: true, force: true });
  }
}

// Starts the program with `settings`, waits for its page, and gives `body` the program and its
// folders; everything is removed afterwards. `seed(data)` writes the stored files the program
// reads at start; `env` adds to its environment (the endpoints of loopback services).
export async function withProgram(name, settings, body, { seed, env = {} } = {}) {
  const dir = benchFolder(name);
  const data = dataFolder(dir, settings);
  let quen;
  try {
    seed?.(data);
    quen = await Quen.start({ env: { ...env, QUEN_DATA_DIR: data }, dataDir: data });
    await quen.loaded();
    await waitFor(() => quen.markTime("quen:ready"), { timeout: 60000, what: "quen:ready" });
    return await body(quen, { dir, data });
  } finally {
    await quen?.close();
    rmSync(dir, { recursive: true, force: true });
  }
}
