#!/usr/bin/env node
// Outside pictures on the radio screen: a loopback Radio Browser lists stations whose logos
// are 20000 x 20000 PNGs of about 48 KB each, plus one ordinary logo. Prints the web process's
// resident size (VmRSS of WebKitWebProcess) at its peak and at the end of a rest, the
// program's own at the end, and what the page did with the logos. Printed, never judged. A run
// whose web process grows past --stop-above MB is stopped there, so an old build cannot take
// the machine's memory.
// Usage: node bench/remote_pictures.mjs --quen <path to quen> [--logos N] [--stop-above MB]
import { once } from "node:events";
import { createServer } from "node:http";
import { readFileSync, rmSync } from "node:fs";
import { parseArgs } from "node:util";
import { hugePng, logoPng } from "../tests/e2e/lib/pictures.mjs";
import { Quen } from "../tests/e2e/lib/quen.mjs";
import { waitFor } from "../tests/e2e/lib/webdriver.mjs";
import { executable } from "./lib/cli.mjs";
import { privateDisplay } from "./lib/display.mjs";
import { benchFolder, dataFolder } from "./lib/fixtures.mjs";
import { processTree } from "./lib/processes.mjs";
import { loadLine } from "./lib/stats.mjs";

const SIDE = 20000;
const REST_MS = 10000;
const SAMPLE_MS = 200;

const { values } = parseArgs({
  options: { quen: { type: "string" }, logos: { type: "string", default: "5" }, "stop-above": { type: "string", default: "6000" } },
});
const binary = executable(values.quen, "remote_pictures.mjs --quen <path to quen> [--logos N] [--stop-above MB]");
const logos = Math.max(1, Number(values.logos));
const stopAboveKb = Number(values["stop-above"]) * 1024;

function rssKb(pid) {
  try {
    const match = /^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

const webProcesses = (quen) => {
  const root = quen.programPid();
  return root ? processTree(root).filter((p) => p.name.startsWith("WebKitWebProces")) : [];
};
const webRssKb = (quen) => webProcesses(quen).reduce((sum, p) => sum + rssKb(p.pid), 0);

const bomb = hugePng(SIDE);
const ordinary = logoPng(256);
const hits = new Map();
const server = createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  hits.set(url.pathname, (hits.get(url.pathname) ?? 0) + 1);
  if (url.pathname === "/json/stations/search") {
    const stations = Array.from({ length: logos + 1 }, (_, i) => ({
      stationuuid: `s${i}`, name: `Station ${i}`, url_resolved: `${origin}/live${i}.mp3`, tags: "jazz", countrycode: "KR",
      favicon: i === logos ? `${origin}/ordinary.png` : `${origin}/huge-${i}.png`,
    }));
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(stations));
    return;
  }
  const body = url.pathname === "/ordinary.png" ? ordinary : url.pathname.startsWith("/huge-") ? bomb : null;
  if (!body) return res.writeHead(404).end();
  res.writeHead(200, { "content-type": "image/png", "content-length": body.length });
  res.end(body);
});
server.listen(0, "127.0.0.1");
await once(server, "listening");
const origin = `http://127.0.0.1:${server.address().port}`;

const display = await privateDisplay();
Object.assign(process.env, display.env, { QUEN_E2E_BIN: binary });
const dir = benchFolder("remote-pictures");
const data = dataFolder(dir);
let quen;
try {
  console.log(loadLine());
  console.log(`logo bytes: ${bomb.length} (${SIDE}x${SIDE}) x ${logos}, ordinary ${ordinary.length}`);
  quen = await Quen.start({
    args: ["--view", "radio"],
    env: { QUEN_DATA_DIR: data, QUEN_KBOX_ORIGIN: "", QUEN_RADIO_BROWSER: `${origin}/json` },
    dataDir: data,
  });
  await quen.loaded();
  await waitFor(
    async () => (await quen.session.execute(`return document.querySelectorAll(".list-area .tile").length`)) >= logos + 1,
    { timeout: 60000, what: "the station tiles" },
  );
  const before = webRssKb(quen);
  let peak = before;
  let stopped = false;
  const started = Date.now();
  while (Date.now() - started < REST_MS) {
    peak = Math.max(peak, webRssKb(quen));
    if (peak > stopAboveKb) {
      stopped = true;
      break;
    }
    await new Promise((done) => setTimeout(done, SAMPLE_MS));
  }
  const end = webRssKb(quen);
  const program = rssKb(quen.programPid());
  const page = stopped
    ? null
    : await quen.session.execute(`return [...document.querySelectorAll(".list-area .tile img")].map((img) =>
        ({ src: img.getAttribute("src").slice(0, 40), width: img.naturalWidth, height: img.naturalHeight }))`);
  const fetched = [...hits].filter(([path]) => path.endsWith(".png")).reduce((sum, [, n]) => sum + n, 0);
  console.log(`web process RSS with the tiles drawn: ${(before / 1024).toFixed(0)} MB`);
  console.log(`web process RSS peak over ${REST_MS / 1000} s: ${(peak / 1024).toFixed(0)} MB${stopped ? ` (stopped above ${stopAboveKb / 1024} MB)` : ""}`);
  console.log(`web process RSS at the end: ${(end / 1024).toFixed(0)} MB`);
  console.log(`program RSS at the end: ${(program / 1024).toFixed(0)} MB`);
  console.log(`logo requests the server saw: ${fetched}`);
  if (page) console.log(`pictures shown: ${JSON.stringify(page)}`);
} finally {
  await quen?.close();
  await display.stop();
  server.closeAllConnections?.();
  server.close();
  rmSync(dir, { recursive: true, force: true });
}
