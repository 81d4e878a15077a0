// Builds the page once into a private folder, so the browser tests see the current sources.
// With QUEN_PAGE_DIST the page was built there already (CTest builds it once for every file).
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { TestProject } from "vitest/node";
// @ts-expect-error plain JavaScript, so that CTest can run it with node alone
import { buildPage, PAGE_TEST_FILE } from "./buildPage.mjs";

declare module "vitest" {
  export interface ProvidedContext {
    dist: string;
    probe: string;
    probeCss: string[];
    shots: string;
  }
}

type Built = { dist: string; probe: string; probeCss: string[] };
const ui = fileURLToPath(new URL("../..", import.meta.url));

export default async function setup(project: TestProject) {
  const prebuilt = process.env.QUEN_PAGE_DIST;
  const dist = prebuilt ?? mkdtempSync(join(tmpdir(), "quen-page-"));
  const built: Built = prebuilt
    ? JSON.parse(readFileSync(join(prebuilt, PAGE_TEST_FILE), "utf8"))
    : await buildPage(dist);
  project.provide("dist", built.dist);
  project.provide("probe", built.probe);
  project.provide("probeCss", built.probeCss);
  project.provide("shots", process.env.QUEN_SCREENSHOTS ?? join(ui, "test-output", "screenshots"));
  if (!prebuilt) return () => rmSync(dist, { recursive: true, force: true });
}
