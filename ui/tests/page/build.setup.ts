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
  project.provide("probeCss", (entry.css ?? []).map((css: string) => `/${css}`));
  project.provide("shots", process.env.QUEN_SCREENSHOTS ?? join(ui, "test-output", "screenshots"));
  return () => rmSync(dist, { recursive: true, force: true });
}
