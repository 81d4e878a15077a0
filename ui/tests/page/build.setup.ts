// Builds the page once into a private folder, so the browser tests see the current sources.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { TestProject } from "vitest/node";
import { build } from "vite";

declare module "vitest" {
  export interface ProvidedContext {
    dist: string;
    probe: string;
    probeCss: string[];
    shots: string;
  }
}

const ui = fileURLToPath(new URL("../..", import.meta.url));

export default async function setup(project: TestProject) {
  const dist = mkdtempSync(join(tmpdir(), "quen-page-"));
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
  project.provide("dist", dist);
  const entry = manifest["tests/page/probe.ts"];
  project.provide("probe", `/${entry.file}`);
  project.provide("probeCss", cssOf(manifest, "tests/page/probe.ts").map((css) => `/${css}`));
  project.provide("shots", process.env.QUEN_SCREENSHOTS ?? join(ui, "test-output", "screenshots"));
  return () => rmSync(dist, { recursive: true, force: true });
}

// The styles of an entry and of every chunk it imports statically: a component the probe shares
// with a lazily loaded screen has its styles in the shared chunk, not in the probe's own file.
type Chunk = { css?: string[]; imports?: string[] };
function cssOf(manifest: Record<string, Chunk>, key: string, seen = new Set<string>()): string[] {
  if (seen.has(key) || !manifest[key]) return [];
  seen.add(key);
  const own = manifest[key].css ?? [];
  const imported = (manifest[key].imports ?? []).flatMap((next) => cssOf(manifest, next, seen));
  return [...new Set([...own, ...imported])];
}
