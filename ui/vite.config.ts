import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { defineConfig, type Plugin } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The interface font is served from the page's own origin under a fixed name, preloaded
// before the first layout.
const FONT_PATH = "fonts/PretendardVariable.woff2";
function interfaceFont(): Plugin {
  const require = createRequire(import.meta.url);
  const source = () =>
    readFileSync(require.resolve("pretendard/dist/web/variable/woff2/PretendardVariable.woff2"));
  return {
    name: "quen-interface-font",
    configureServer(server) {
      server.middlewares.use(`/${FONT_PATH}`, (_req, res) => {
        res.setHeader("Content-Type", "font/woff2");
        res.end(source());
      });
    },
    generateBundle() {
      this.emitFile({ type: "asset", fileName: FONT_PATH, source: source() });
    },
    transformIndexHtml: {
      order: "post",
      handler: (html) =>
        html.replace(
          "<!-- interface font -->",
          `<link rel="preload" href="/${FONT_PATH}" as="font" type="font/woff2" crossorigin />`,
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
          testTimeout: 30_000,
          hookTimeout: 90_000,
          fileParallelism: false,
        },
      },
    ],
  },
});
