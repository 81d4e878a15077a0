// Builds the page with the probe beside it, for the browser tests. Run directly it builds into
// the folder it is given and leaves what the tests need to know in page-test.json there:
//   node tests/page/buildPage.mjs <folder>
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const ui = fileURLToPath(new URL("../..", import.meta.url));
const PROBE = "tests/page/probe.ts";
export const PAGE_TEST_FILE = "page-test.json";

// The styles of an entry and of every chunk it imports statically: a component the probe shares
// with a lazily loaded screen has its styles in the shared chunk, not in the probe's own file.
function cssOf(manifest, key, seen = new Set()) {
  if (seen.has(key) || !manifest[key]) return [];
  seen.add(key);
  const own = manifest[key].css ?? [];
  const imported = (manifest[key].imports ?? []).flatMap((next) => cssOf(manifest, next, seen));
  return [...new Set([...own, ...imported])];
}

export async function buildPage(dist) {
  await build({
    root: ui,
    logLevel: "warn",
    build: {
      outDir: dist,
      emptyOutDir: true,
      manifest: true,
      rollupOptions: { input: { main: join(ui, "index.html"), probe: join(ui, PROBE) } },
    },
  });
  const manifest = JSON.parse(readFileSync(join(dist, ".vite/manifest.json"), "utf8"));
  const built = {
    dist,
    probe: `/${manifest[PROBE].file}`,
    probeCss: cssOf(manifest, PROBE).map((css) => `/${css}`),
  };
  writeFileSync(join(dist, PAGE_TEST_FILE), JSON.stringify(built));
  return built;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dist = process.argv[2];
  if (!dist) {
    console.error("usage: node tests/page/buildPage.mjs <folder>");
    process.exit(2);
  }
  await buildPage(dist);
}
