// AI subtitles from the page's bridge in the real window: a fake whisper-cli named by
// QUEN_WHISPER_CLI and a model of the published size, a generated clip, events to "done",
// the file beside the clip, an empty work folder, and a cancel that ends a recognizer which
// ignores SIGTERM. The loopback hosts for releases and models must see no request.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import { createServer } from "node:http";
import {
  chmodSync, closeSync, existsSync, ftruncateSync, mkdirSync, mkdtempSync, openSync,
  readFileSync, readdirSync, rmSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";

const root = mkdtempSync(join(tmpdir(), "quen-e2e-stt-"));
const dataDir = join(root, "data");
const videos = join(root, "videos");
const clip = join(videos, "trip.mp4");
const fake = join(root, "whisper-cli");
const pidFile = join(root, "fake.pid");
after(() => rmSync(root, { recursive: true, force: true }));

const FAKE = `#!/usr/bin/env python3
import os, signal, sys, time
args = sys.argv[1:]
with open(${JSON.stringify(pidFile)}, "w") as f:
    f.write(str(os.getpid()))
if len(args) != 12 or args[0] != "-m" or not os.path.isfile(args[1]):
    sys.exit(5)
if os.environ.get("FAKE_WHISPER_MODE") == "ignore-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.stderr.write("progress =  10%\\n")
    sys.stderr.flush()
    while True:
        time.sleep(1)
sys.stderr.write("auto-detected language: en (p = 0.9)\\nprogress = 100%\\n")
sys.stdout.write("[00:00:00.000 --> 00:00:01.000]   hello\\n")
with open(args[10] + ".srt", "w") as f:
    f.write("1\\n00:00:00,000 --> 00:00:01,000\\nhello\\n\\n")
`;

let host;
const requests = [];

before(async () => {
  mkdirSync(videos, { recursive: true });
  execFileSync("ffmpeg", [
    "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=duration=3:size=160x120:rate=10",
    "-f", "lavfi", "-i", "sine=duration=3", "-c:v", "libx264", "-preset", "ultrafast",
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip,
  ]);
  writeFileSync(fake, FAKE);
  chmodSync(fake, 0o755);
  const models = join(dataDir, "whisper", "models");
  mkdirSync(models, { recursive: true });
  const fd = openSync(join(models, "ggml-base.bin"), "w");
  ftruncateSync(fd, 147951465);
  closeSync(fd);
  host = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(404);
    res.end();
  });
  host.listen(0, "127.0.0.1");
  await once(host, "listening");
});

after(() => host?.close());

async function started(mode) {
  const url = `http://127.0.0.1:${host.address().port}`;
  const quen = await Quen.start({
    env: {
      QUEN_DATA_DIR: dataDir,
      QUEN_WHISPER_CLI: fake,
      QUEN_WHISPER_RELEASES: `${url}/api/`,
      QUEN_WHISPER_MODELS: `${url}/models/`,
      FAKE_WHISPER_MODE: mode,
    },
  });
  await quen.loaded();
  const set = await quen.invoke("settings_set", { patch: { language: "en" } });
  assert.ok(set.ok, JSON.stringify(set));
  await quen.session.execute(
    "window.__e2eStt = []; window.__QUEN__.listen('transcribe-progress', (e) => " +
      "window.__e2eStt.push(e && e.payload !== undefined ? e.payload : e)); return 1;",
  );
  return quen;
}

async function finalEvent(quen) {
  for (let i = 0; i < 600; i++) {
    const events = await quen.session.execute("return window.__e2eStt;");
    const last = events.find((e) => e.stage === "done" || e.stage === "error");
    if (last) return { last, events };
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("no final transcribe-progress event");
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test("a transcription ends in done beside the clip, and a cancel ends a stubborn recognizer", async () => {
  let quen = await started("ok");
  try {
    const status = await quen.invoke("transcribe_status");
    assert.equal(status.ok.whisperReady, true);
    assert.deepEqual(status.ok.models.map((m) => [m.id, m.downloaded]), [["base", true], ["small", false]]);
    assert.equal(status.ok.busy, null);

    const id = await quen.invoke("transcribe_start", { path: clip, lang: "auto", translate: false, model: "base" });
    assert.equal(id.ok, 1, JSON.stringify(id));
    const { last, events } = await finalEvent(quen);
    assert.equal(last.stage, "done", JSON.stringify(last));
    assert.equal(last.path, join(videos, "trip.en.quen.srt"));
    assert.ok(events.some((e) => e.stage === "extract"));
    assert.ok(readFileSync(last.path, "utf8").includes("hello"));
    const work = join(dataDir, "whisper", "tmp");
    for (const folder of readdirSync(work)) assert.deepEqual(readdirSync(join(work, folder)), []);
  } finally {
    await quen.close();
  }

  quen = await started("ignore-term");
  try {
    const id = await quen.invoke("transcribe_start", { path: clip, lang: "ko", translate: false, model: "base" });
    assert.equal(id.ok, 1, JSON.stringify(id));
    for (let i = 0; i < 600; i++) {
      const events = await quen.session.execute("return window.__e2eStt;");
      if (events.some((e) => e.stage === "transcribe" && e.progress > 0)) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    const busy = await quen.invoke("transcribe_status");
    assert.equal(busy.ok.busy, 1);
    const pid = Number(readFileSync(pidFile, "utf8"));
    assert.equal((await quen.invoke("transcribe_cancel", { jobId: 1 })).ok, true);
    const { last } = await finalEvent(quen);
    assert.deepEqual(last, { jobId: 1, stage: "error", progress: 0, message: "Cancelled", cancelled: true });
    assert.equal(alive(pid), false, "no recognizer process is left");
    assert.equal((await quen.invoke("transcribe_status")).ok.busy, null);
  } finally {
    await quen.close();
  }
  assert.deepEqual(requests, []);
  assert.ok(!existsSync(join(dataDir, "whisper", "bin")));
});
