// Settings and watch positions survive a restart of the real program.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const dataDir = mkdtempSync(join(tmpdir(), "quen-e2e-docs-"));
after(() => rmSync(dataDir, { recursive: true, force: true }));

// Closing the window from the page takes the program's own exit path, which flushes.
async function closeWindow(quen) {
  try {
    // The close waits a moment so the script's own answer gets out first; if the window
    // goes before it does, the driver reports an error that changes nothing here.
    await quen.session
      .execute("setTimeout(() => window.__QUEN__.window.close(), 200); return 1;")
      .catch(() => {});
    await waitFor(() => existsSync(join(dataDir, "history.json")), { what: "the exit flush" });
  } finally {
    // The program is gone, so its session cannot be ended: only the driver is left to stop.
    await quen.driver.stop();
    rmSync(quen.dataDir, { recursive: true, force: true });
  }
}

async function started() {
  const quen = await Quen.start({ env: { QUEN_DATA_DIR: dataDir } });
  await quen.loaded();
  return quen;
}

test("a settings change and a resume position come back after a restart", async () => {
  let quen = await started();
  try {
    const before = await quen.invoke("settings_get");
    assert.equal(typeof before.ok, "object", JSON.stringify(before));
    assert.equal(Object.keys(before.ok).length, 45);

    const changed = await quen.invoke("settings_set", { patch: { language: "en" } });
    assert.equal(changed.ok?.language, "en", JSON.stringify(changed));
    const stored = await quen.invoke("history_upsert", {
      item: { url: "/media/a.mkv", title: "a", kind: "video", position: 42, duration: 100 },
    });
    assert.ok(stored.ok, JSON.stringify(stored));
    assert.equal((await quen.invoke("history_position", { url: "/media/a.mkv" })).ok, 42);
    // settings_set writes at once; history.json waits for its saver or the exit flush.
    const settings = JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8"));
    assert.equal(settings.language, "en");
  } finally {
    await closeWindow(quen);
  }

  quen = await started();
  try {
    assert.equal((await quen.invoke("settings_get")).ok.language, "en");
    assert.equal((await quen.invoke("history_position", { url: "/media/a.mkv" })).ok, 42);
  } finally {
    await quen.close();
  }
});
