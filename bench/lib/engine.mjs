// The engine alone, as a peer in the same run: the mpv program on a file, driven through its
// JSON IPC socket with the same commands the program's page sends.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawnProgram, stopProgram } from "./processes.mjs";

const SOCKET_WAIT_MS = 20000;
const pause = (ms) => new Promise((done) => setTimeout(done, ms));

// Starts mpv paused on `file` with `options` (its video output among them), and gives `body` a request function
// (`request(["get_property", "sub-text"])` answers the reply's data or throws its error).
export async function withEngine(file, options, body) {
  const dir = mkdtempSync(join(tmpdir(), "quen-bench-mpv-"));
  const socket = join(dir, "ipc");
  const child = spawnProgram(
    "mpv",
    ["--no-config", "--idle=no", "--pause", "--ao=null", `--input-ipc-server=${socket}`, ...options, file],
    { stdio: "ignore" },
  );
  try {
    for (let waited = 0; !existsSync(socket); waited += 20) {
      if (waited > SOCKET_WAIT_MS || child.exitCode !== null) throw new Error("mpv did not open its IPC socket");
      await pause(20);
    }
    const connection = createConnection(socket);
    await new Promise((done, fail) => connection.once("connect", done).once("error", fail));
    const waiting = new Map();
    let next = 1;
    let buffered = "";
    connection.on("data", (chunk) => {
      buffered += chunk;
      for (let end = buffered.indexOf("\n"); end >= 0; end = buffered.indexOf("\n")) {
        const reply = JSON.parse(buffered.slice(0, end));
        buffered = buffered.slice(end + 1);
        const done = waiting.get(reply.request_id);
        if (!done) continue;
        waiting.delete(reply.request_id);
        done(reply);
      }
    });
    const request = async (command) => {
      const id = next++;
      const reply = await new Promise((done) => {
        waiting.set(id, done);
        connection.write(JSON.stringify({ command, request_id: id }) + "\n");
      });
      if (reply.error !== "success") throw new Error(`mpv ${command[0]}: ${reply.error}`);
      return reply.data;
    };
    try {
      return await body(request);
    } finally {
      connection.destroy();
    }
  } finally {
    await stopProgram(child);
    rmSync(dir, { recursive: true, force: true });
  }
}
