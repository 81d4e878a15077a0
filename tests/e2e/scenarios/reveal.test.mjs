// Reveal in the file manager from the page's bridge, against a file manager on the session bus
// (lib/file_manager.py): the file is shown selected, and one that never answers holds neither
// the command nor the page's other commands.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { makeDataDir, Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const FILE_MANAGER = join(dirname(fileURLToPath(import.meta.url)), "../lib/file_manager.py");
// The program gives up on a file manager's answer after 3 s.
const CALL_TIMEOUT_MS = 3000;

const dataDir = makeDataDir();
const media = join(dataDir, "media");
const file = join(media, 'a "b" c.mp4');
let quen = null;
let manager = null;

async function startFileManager(...args) {
  const child = spawn("/usr/bin/python3", [FILE_MANAGER, ...args], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => lines.push(...chunk.split("\n").filter(Boolean)));
  await waitFor(() => lines.includes("ready"), { what: "the file manager on the bus", timeout: 30000 });
  return {
    lines,
    shown: () => lines.filter((line) => line.startsWith("shown ")).map((line) => JSON.parse(line.slice(6))),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await once(child, "exit");
      }
    },
  };
}

before(async () => {
  mkdirSync(media, { recursive: true });
  writeFileSync(file, "x");
  quen = await Quen.start({ dataDir });
  await quen.loaded();
});

after(async () => {
  await manager?.stop();
  await quen?.close().catch(() => {});
});

test("the file manager is asked to show the file, selected", async () => {
  manager = await startFileManager();
  assert.deepEqual(await quen.invoke("reveal_in_explorer", { path: file }), { ok: null });
  const uri = pathToFileURL(file).href.replaceAll('"', "%22");
  await waitFor(() => manager.shown().length > 0, { what: "the file manager to be asked" });
  assert.deepEqual(manager.shown(), [[uri]]);
  await manager.stop();
  manager = null;
});

test("a file manager that never answers holds no command", async () => {
  manager = await startFileManager("--silent");
  // Both from the page at once: the reveal first, then a command the same thread runs.
  const took = await quen.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const q = window.__QUEN__;
     const start = performance.now();
     const answered = (p) => p.then(() => performance.now() - start, (e) => ({ error: String(e) }));
     const reveal = answered(q.invoke("reveal_in_explorer", { path: arguments[0] }));
     const other = answered(q.invoke("app_launch_args", {}));
     Promise.all([reveal, other]).then(([reveal, other]) => done({ reveal, other }));`,
    file,
  );
  assert.equal(typeof took.reveal, "number", JSON.stringify(took));
  assert.equal(typeof took.other, "number", JSON.stringify(took));
  // Before the program could have given up on the file manager.
  assert.ok(took.reveal < CALL_TIMEOUT_MS - 500, JSON.stringify(took));
  assert.ok(took.other < CALL_TIMEOUT_MS - 500, JSON.stringify(took));
  await waitFor(() => manager.shown().length > 0, { what: "the file manager to be asked" });
  // Once the call times out, the program falls back to the folder by itself.
  await waitFor(() => quen.log().includes("file manager: "), {
    what: "the program to give up on the file manager",
    timeout: 20000,
  });
});
