import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { defineConfig, type Plugin } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The interface font in the slices its package cuts it into by character range, served from the
// page's own origin. A page fetches only the slices whose characters its text uses: the whole
// font is 2 MB, which held the first screen back while it arrived and was decoded. The slice
// with the Latin letters and the most common Hangul is preloaded; start-up loads the slices of
// the first screen's text before it reveals the window.
const FONT_PACKAGE = "pretendard/dist/web/variable/pretendardvariable-dynamic-subset.css";
const FONT_DIR = "fonts";
const FONT_PRELOAD = "PretendardVariable.subset.91.woff2";
const VIRTUAL_FONT = "virtual:interface-font.css";

type FontSlice = { file: string; range: string };

function fontSlices(css: string): FontSlice[] {
  const slices = [...css.matchAll(/url\(\.\/woff2-dynamic-subset\/([\w.]+\.woff2)\)[^;]*;\s*unicode-range:\s*([^;]+);/g)].map(
    (m) => ({ file: m[1]!, range: m[2]!.trim() }),
  );
  if (slices.length === 0) throw new Error(`no font slices in ${FONT_PACKAGE}`);
  return slices;
}

function fontFaces(slices: FontSlice[]): string {
  return slices
    .map(
      ({ file, range }) =>
        `@font-face{font-family:"Pretendard";src:url("/${FONT_DIR}/${file}") format("woff2");` +
        `font-weight:45 920;font-style:normal;font-display:block;unicode-range:${range}}`,
    )
    .join("\n");
}

function interfaceFont(): Plugin {
  const require = createRequire(import.meta.url);
  const css = require.resolve(FONT_PACKAGE);
  const folder = join(dirname(css), "woff2-dynamic-subset");
  const slices = () => fontSlices(readFileSync(css, "utf8"));
  return {
    name: "quen-interface-font",
    resolveId: (id) => (id === VIRTUAL_FONT ? `\0${VIRTUAL_FONT}` : undefined),
    load: (id) => (id === `\0${VIRTUAL_FONT}` ? fontFaces(slices()) : undefined),
    configureServer(server) {
      const known = new Set(slices().map((s) => s.file));
      server.middlewares.use(`/${FONT_DIR}`, (req, res, next) => {
        const name = (req.url ?? "").replace(/^\//, "").split("?")[0]!;
        if (!known.has(name)) return next();
        res.setHeader("Content-Type", "font/woff2");
        res.end(readFileSync(join(folder, name)));
      });
    },
    generateBundle() {
      for (const { file } of slices())
        this.emitFile({ type: "asset", fileName: `${FONT_DIR}/${file}`, source: readFileSync(join(folder, file)) });
    },
    transformIndexHtml: {
      order: "post",
      handler: (html) =>
        html.replace(
          "<!-- interface font -->",
          `<link rel="preload" href="/${FONT_DIR}/${FONT_PRELOAD}" as="font" type="font/woff2" crossorigin />`,
        ),
    },
  };
}

export default defineConfig({
  plugins: [svelte(), interfaceFont()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The files are embedded in the program: no source maps, no inlined assets.
    sourcemap: false,
    assetsInlineLimit: 0,
    target: "es2022",
  },
  test: {
    projects: [
      {
        extends: true,
        // Runes are reactive only in Svelte's client build.
        resolve: { conditions: ["browser"] },
        // A test that imports a screen compiles it first, which takes seconds on a loaded machine.
        test: { name: "unit", include: ["src/**/*.test.ts"], environment: "node", testTimeout: 30_000 },
      },
      {
        extends: true,
        test: {
          name: "page",
          include: ["tests/page/**/*.test.ts"],
          environment: "node",
          globalSetup: ["tests/page/build.setup.ts"],
          // Chromium beside the rest of a full run on two cores takes up to half a minute a test.
          testTimeout: 60_000,
          hookTimeout: 90_000,
          fileParallelism: false,
        },
      },
    ],
  },
});
