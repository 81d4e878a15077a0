// The built page with the test probe, served on loopback for the Chromium benchmarks.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { buildPage } from "../tests/page/buildPage.mjs";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

// Builds the page and the probe once and serves them; gives the page's address, the probe's
// module address and a close that stops the server and removes the build.
export async function servePage() {
  const dist = mkdtempSync(join(tmpdir(), "quen-bench-"));
  const { probe } = await buildPage(dist);
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "");
    const file = join(dist, path === "" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    probe,
    close() {
      server.close();
      rmSync(dist, { recursive: true, force: true });
    },
  };
}
