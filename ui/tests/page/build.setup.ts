// Builds the page once into a private folder, so the browser tests see the current sources.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { TestProject } from "vitest/node";
import { build } from "vite";

declare module "vitest" {
  export interface ProvidedContext {
    dist: string;
    shots: string;
  }
}

const ui = fileURLToPath(new URL("../..", import.meta.url));

export default async function setup(project: TestProject) {
  const dist = mkdtempSync(join(tmpdir(), "quen-page-"));
  await build({ root: ui, logLevel: "warn", build: { outDir: dist, emptyOutDir: true } });
  project.provide("dist", dist);
  project.provide("shots", process.env.QUEN_SCREENSHOTS ?? join(ui, "test-output", "screenshots"));
  return () => rmSync(dist, { recursive: true, force: true });
}
