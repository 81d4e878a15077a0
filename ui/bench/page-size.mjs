#!/usr/bin/env node
// Prints the size of the stored page files, Brotli-compressed as the build stores them: all of
// them, and the start-up path (the document, what it loads and what that imports statically).
// Usage: node bench/page-size.mjs [dist folder]
import { readdirSync, readFileSync, statSync } from "node:fs";
import { brotliCompressSync, constants } from "node:zlib";
import { dirname, join, posix, relative } from "node:path";

const dist = process.argv[2] ?? new URL("../dist", import.meta.url).pathname;
// The interface font, in slices by character range; the start-up path holds the preloaded one.
const FONT_DIR = "fonts/";

const compressed = (path) =>
  brotliCompressSync(readFileSync(join(dist, path)), {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11 },
  }).length;

function files(folder = dist) {
  return readdirSync(folder).flatMap((name) => {
    const full = join(folder, name);
    if (statSync(full).isDirectory()) return name === ".vite" ? [] : files(full);
    return [relative(dist, full)];
  });
}

// Static imports only: dynamic imports are the lazily loaded screens and tables.
function staticImports(path) {
  const text = readFileSync(join(dist, path), "utf8");
  const found = [...text.matchAll(/(?:^|[;\s}])(?:import|export)\s*(?:[\w*{}\s,$]*from\s*)?["']([^"']+\.js)["']/g)];
  return found.map((m) => posix.normalize(posix.join(posix.dirname(path), m[1])));
}

function startupPath() {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  const direct = [...html.matchAll(/(?:src|href)="\/([^"]+)"/g)].map((m) => m[1]);
  const seen = new Set(["index.html"]);
  const queue = [...direct];
  while (queue.length) {
    const path = queue.shift();
    if (seen.has(path)) continue;
    seen.add(path);
    if (path.endsWith(".js")) queue.push(...staticImports(path));
  }
  return [...seen];
}

const kib = (bytes) => (bytes / 1024).toFixed(1);
const all = files();
const total = all.reduce((sum, p) => sum + compressed(p), 0);
const raw = all.reduce((sum, p) => sum + statSync(join(dist, p)).size, 0);
const path = startupPath();
const start = path.reduce((sum, p) => sum + compressed(p), 0);
console.log(`stored page files: ${all.length}`);
console.log(`stored page total (KiB, brotli): ${kib(total)}`);
console.log(`stored page total (KiB, raw): ${kib(raw)}`);
const font = all.filter((p) => p.startsWith(FONT_DIR));
console.log(`interface font slices: ${font.length}, all (KiB, brotli): ${kib(font.reduce((sum, p) => sum + compressed(p), 0))}`);
console.log(`start-up path files: ${path.length}`);
console.log(`start-up path (KiB, brotli): ${kib(start)}`);
