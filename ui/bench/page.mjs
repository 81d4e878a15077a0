// The built page with the test probe, served on loopback for the Chromium benchmarks.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

// Builds the page and the probe once and serves them; gives the page's address, the probe's
// module address and a close that stops the server and removes the build.
export async function servePage() {
  const ui = fileURLToPath(new URL("..", import.meta.url));
  const dist = mkdtempSync(join(tmpdir(), "quen-bench-"));
  await build({
    root: ui,
    logLevel: "warn",
    build: {
      outDir: dist,
      emptyOutDir: true,
      manifest: true,
      rollupOptions: { input: { main: join(ui, "index.html"), probe: join(ui, "tests/page/probe.ts") } },
    },
  });
  const manifest = JSON.parse(readFileSync(join(dist, ".vite/manifest.json"), "utf8"));
  const probe = `/${manifest["tests/page/probe.ts"].file}`;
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
