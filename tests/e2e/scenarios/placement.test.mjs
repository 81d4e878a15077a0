// The window's placement in the real window under openbox: what the page's window operations
// set is saved in window.json and comes back after a restart, without drift from one restart
// to the next, and a maximized window keeps the placement it returns to.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const dataDir = mkdtempSync(join(tmpdir(), "quen-e2e-placement-"));
const windowFile = join(dataDir, "window.json");
after(() => rmSync(dataDir, { recursive: true, force: true }));

async function start() {
  const quen = await Quen.start({ env: { QUEN_DATA_DIR: dataDir } });
  await quen.loaded();
  await waitFor(() => quen.session.execute("return performance.getEntriesByName('quen:shown').length > 0"), {
    what: "the window shown",
  });
  return quen;
}

const op = (quen, name, args) => quen.session.executeAsync(
  `const done = arguments[arguments.length - 1];
   window.__QUEN__.window[arguments[0]](arguments[1]).then(done, (e) => done({ error: String(e) }));`,
  name,
  args ?? {},
);

async function placement(quen) {
  const position = await op(quen, "outer_position");
  const size = await op(quen, "inner_size");
  return { x: position.x, y: position.y, width: size.width, height: size.height };
}

// The program's exit writes window.json.
async function closeAndRead(quen) {
  await quen.quit();
  return JSON.parse(readFileSync(windowFile, "utf8"));
}

async function settle(quen, wanted) {
  await waitFor(async () => {
    const now = await placement(quen);
    return Object.entries(wanted).every(([key, value]) => now[key] === value);
  }, { what: `the window at ${JSON.stringify(wanted)}`, timeout: 10000 });
}

// Under load, openbox's passing placement of a newly shown window (a frame still at 0,0) was
// once saved during a restart, and the next start put the window in the corner.
test("a moved and resized window returns at the same place after two restarts", async () => {
  let quen = await start();
  await op(quen, "set_size", { width: 1000, height: 700 });
  await op(quen, "set_position", { x: 140, y: 90 });
  await settle(quen, { x: 140, y: 90, width: 1000, height: 700 });
  const first = await closeAndRead(quen);
  assert.deepEqual(first, { x: 140, y: 90, width: 1000, height: 700, maximized: false });

  for (let restart = 1; restart <= 2; restart++) {
    quen = await start();
    await settle(quen, { width: 1000, height: 700 });
    assert.deepEqual(await placement(quen), { x: 140, y: 90, width: 1000, height: 700 }, `restart ${restart}`);
    assert.deepEqual(await closeAndRead(quen), first, `window.json after restart ${restart}`);
  }
});

test("a maximized window comes back maximized with its normal placement kept", async () => {
  let quen = await start();
  await op(quen, "maximize");
  await waitFor(() => op(quen, "is_maximized"), { what: "the window maximized" });
  assert.deepEqual(await closeAndRead(quen), { x: 140, y: 90, width: 1000, height: 700, maximized: true });
  quen = await start();
  await waitFor(() => op(quen, "is_maximized"), { what: "the window maximized again" });
  await op(quen, "unmaximize");
  await settle(quen, { x: 140, y: 90, width: 1000, height: 700 });
  await closeAndRead(quen);
});
