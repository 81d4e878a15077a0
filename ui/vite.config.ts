import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { defineConfig, type Plugin } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { FALLS_BACK_TO_ENGLISH, mergeTables, NAMESPACES, stringsIn, textsOf, type Table } from "./src/lib/i18n/texts";

// The interface font, served from the page's own origin. The whole font is 2 MB, which held the
// first screen back while it arrived and was decoded, so it comes in pieces by character range:
// - the interface piece: every character of the page's own texts (its sources and its language
//   tables), cut from the whole font at build time and preloaded. A first screen of the page's
//   own texts needs this one file; the package's slices cost a request and a decoded font each,
//   and a welcome screen needed ten of them for a dozen characters.
// - the package's slices for every other character (names of files, titles, lyrics): a page
//   fetches only those its text uses. Start-up loads the pieces of the first screen's text
//   before it reveals the window.
const FONT_PACKAGE = "pretendard/dist/web/variable/pretendardvariable-dynamic-subset.css";
const FONT_WHOLE = "pretendard/dist/web/variable/woff2/PretendardVariable.woff2";
const FONT_DIR = "fonts";
const FONT_INTERFACE = "PretendardVariable.interface.woff2";
const VIRTUAL_FONT = "virtual:interface-font.css";
const TEXT_SOURCES = /\.(svelte|ts|json)$/;
// The Japanese and Chinese tables' ideographs are mostly not in the font (a system font shows
// them): their kana would only make the piece heavier for everyone else.
const INTERFACE_SKIPS = /^lib\/i18n\/locales\/(ja|zh)\//;

type FontSlice = { file: string; range: string };

function fontSlices(css: string): FontSlice[] {
  const slices = [...css.matchAll(/url\(\.\/woff2-dynamic-subset\/([\w.]+\.woff2)\)[^;]*;\s*unicode-range:\s*([^;]+);/g)].map(
    (m) => ({ file: m[1]!, range: m[2]!.trim() }),
  );
  if (slices.length === 0) throw new Error(`no font slices in ${FONT_PACKAGE}`);
  return slices;
}

function fontFace(file: string, range: string): string {
  return (
    `@font-face{font-family:"Pretendard";src:url("/${FONT_DIR}/${file}") format("woff2");` +
    `font-weight:45 920;font-style:normal;font-display:block;unicode-range:${range}}`
  );
}

// Each character has one face: the slices give up what the interface piece has, and a slice left
// with nothing is dropped. A page asked for a text's font loads every face whose range the text
// touches, so an overlap would fetch the slices all the same.
function fontFaces(slices: FontSlice[], interfaceCodes: number[]): string {
  return [...slices.map(({ file, range }) => fontFace(file, range)), fontFace(FONT_INTERFACE, unicodeRange(interfaceCodes))].join(
    "\n",
  );
}

function rangeCodes(range: string): number[] {
  return range.split(",").flatMap((part) => {
    const [from, to] = part.trim().replace(/^U\+/i, "").split("-").map((hex) => parseInt(hex, 16));
    return Array.from({ length: (to ?? from!) - from! + 1 }, (_, i) => from! + i);
  });
}

// The package's slices less the interface piece's characters.
function otherSlices(slices: FontSlice[], interfaceCodes: number[]): FontSlice[] {
  const taken = new Set(interfaceCodes);
  return slices.flatMap(({ file, range }) => {
    const rest = rangeCodes(range).filter((code) => !taken.has(code));
    return rest.length > 0 ? [{ file, range: unicodeRange(rest) }] : [];
  });
}

// The characters of the page's own texts that the font has (those its slices cover), in order.
function interfaceCodes(sourceDir: string, slices: FontSlice[]): number[] {
  const codes = new Set<number>();
  for (const name of readdirSync(sourceDir, { recursive: true, encoding: "utf8" })) {
    if (!TEXT_SOURCES.test(name) || name.endsWith(".test.ts") || INTERFACE_SKIPS.test(name)) continue;
    for (const char of readFileSync(join(sourceDir, name), "utf8")) codes.add(char.codePointAt(0)!);
  }
  const covered = new Set(slices.flatMap((slice) => rangeCodes(slice.range)));
  return [...codes].filter((code) => code >= 0x20 && covered.has(code)).sort((a, b) => a - b);
}

// Runs of consecutive code points as a unicode-range.
function unicodeRange(codes: number[]): string {
  const parts: string[] = [];
  for (let i = 0; i < codes.length; ) {
    let j = i;
    while (j + 1 < codes.length && codes[j + 1] === codes[j]! + 1) j += 1;
    const hex = (code: number) => code.toString(16).toUpperCase();
    parts.push(i === j ? `U+${hex(codes[i]!)}` : `U+${hex(codes[i]!)}-${hex(codes[j]!)}`);
    i = j + 1;
  }
  return parts.join(",");
}

type SubsetFont = (font: Buffer, text: string, options: { targetFormat: "woff2" }) => Promise<Buffer>;

function interfaceFont(): Plugin {
  const require = createRequire(import.meta.url);
  const css = require.resolve(FONT_PACKAGE);
  const folder = join(dirname(css), "woff2-dynamic-subset");
  const sourceDir = join(dirname(new URL(import.meta.url).pathname), "src");
  const packageSlices = () => fontSlices(readFileSync(css, "utf8"));
  const codes = () => interfaceCodes(sourceDir, packageSlices());
  const slices = () => otherSlices(packageSlices(), codes());
  // Asked for only where the page is built, so the unit tests run without it.
  const cutInterface = () =>
    (require("subset-font") as SubsetFont)(readFileSync(require.resolve(FONT_WHOLE)), String.fromCodePoint(...codes()), {
      targetFormat: "woff2",
    });
  return {
    name: "quen-interface-font",
    resolveId: (id) => (id === VIRTUAL_FONT ? `\0${VIRTUAL_FONT}` : undefined),
    load: (id) => (id === `\0${VIRTUAL_FONT}` ? fontFaces(slices(), codes()) : undefined),
    configureServer(server) {
      const known = new Set(slices().map((s) => s.file));
      let piece: Promise<Buffer> | null = null;
      server.middlewares.use(`/${FONT_DIR}`, (req, res, next) => {
        const name = (req.url ?? "").replace(/^\//, "").split("?")[0]!;
        if (name === FONT_INTERFACE) {
          piece ??= cutInterface();
          piece.then((font) => {
            res.setHeader("Content-Type", "font/woff2");
            res.end(font);
          }, next);
          return;
        }
        if (!known.has(name)) return next();
        res.setHeader("Content-Type", "font/woff2");
        res.end(readFileSync(join(folder, name)));
      });
    },
    async generateBundle() {
      for (const { file } of slices())
        this.emitFile({ type: "asset", fileName: `${FONT_DIR}/${file}`, source: readFileSync(join(folder, file)) });
      this.emitFile({ type: "asset", fileName: `${FONT_DIR}/${FONT_INTERFACE}`, source: await cutInterface() });
    },
    transformIndexHtml: {
      order: "post",
      handler: (html) =>
        html.replace(
          "<!-- interface font -->",
          `<link rel="preload" href="/${FONT_DIR}/${FONT_INTERFACE}" as="font" type="font/woff2" crossorigin />`,
        ),
    },
  };
}

// The texts the page's first files use, one module per language: start-up loads these before the
// window shows and the whole tables (86 kB in English, evaluated in 8-15 ms) after it. The
// modules are made once the bundle is known, from every string in the sources of the entry chunk
// and the chunks it imports that is a key of the tables; the dev server and the unit tests get the
// whole tables.
const FIRST_SCREEN_TEXTS = "virtual:first-screen-texts/";
const TEXT_SOURCE = /\.(ts|svelte)$/;

function firstScreenTexts(): Plugin {
  const root = dirname(new URL(import.meta.url).pathname);
  const sourceDir = join(root, "src");
  const PAGE_ENTRY = join(root, "index.html");
  const table = (language: string): Table =>
    mergeTables(
      NAMESPACES.map((ns) => JSON.parse(readFileSync(join(sourceDir, "lib/i18n/locales", language, `${ns}.json`), "utf8"))),
    );
  const texts = (language: string, keys: Iterable<string>): Table =>
    textsOf(keys, table(language), FALLS_BACK_TO_ENGLISH.includes(language) ? table("en") : {});
  const moduleCode = (texts: Table) => `export default JSON.parse(${JSON.stringify(JSON.stringify(texts))});`;
  let building = false;
  return {
    name: "quen-first-screen-texts",
    configResolved: (config) => {
      building = config.command === "build" && !config.mode.startsWith("test");
    },
    resolveId: (id) => (id.startsWith(FIRST_SCREEN_TEXTS) ? `\0${id}` : undefined),
    load(id) {
      if (!id.startsWith(`\0${FIRST_SCREEN_TEXTS}`)) return undefined;
      const language = id.slice(FIRST_SCREEN_TEXTS.length + 1);
      // A placeholder while building: the entry chunk's modules are known only at the end.
      return building ? "export default {};" : moduleCode(texts(language, Object.keys(table(language))));
    },
    generateBundle(_, bundle) {
      const chunks = Object.values(bundle).filter((output) => output.type === "chunk");
      // The page's own entry: a test build adds entries of its own beside it.
      const entry = chunks.find((chunk) => chunk.isEntry && chunk.facadeModuleId === PAGE_ENTRY);
      if (!entry) return this.error(`no chunk of ${PAGE_ENTRY} to take the first-screen texts from`);
      // With the chunks it imports statically: everything that runs before its first await.
      const byName = new Map(chunks.map((chunk) => [chunk.fileName, chunk]));
      const first = new Set([entry]);
      for (const chunk of first)
        for (const name of chunk.imports) if (byName.has(name)) first.add(byName.get(name)!);
      const keys = new Set(
        [...first]
          .flatMap((chunk) => chunk.moduleIds)
          .filter((id) => id.startsWith(sourceDir) && TEXT_SOURCE.test(id))
          .flatMap((id) => stringsIn(readFileSync(id, "utf8"))),
      );
      for (const chunk of chunks) {
        const id = chunk.facadeModuleId ?? "";
        if (!id.startsWith(`\0${FIRST_SCREEN_TEXTS}`)) continue;
        if (chunk.imports.length > 0 || chunk.moduleIds.length !== 1)
          return this.error(`${chunk.fileName} holds more than its texts`);
        chunk.code = moduleCode(texts(id.slice(FIRST_SCREEN_TEXTS.length + 1), keys));
      }
    },
  };
}

// WebKit keeps a script's source as 8-bit text only when every character of it is Latin-1: one
// Korean string would double the whole module in memory and parse it on the slower 16-bit path.
// The escapes mean the same in every place a minified script can hold such a character.
export function asciiOnly(code: string): string {
  return code.replace(/[^\x00-\x7f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`);
}

function asciiScripts(): Plugin {
  return {
    name: "quen-ascii-scripts",
    apply: "build",
    generateBundle(_, bundle) {
      for (const output of Object.values(bundle)) if (output.type === "chunk") output.code = asciiOnly(output.code);
    },
  };
}

export default defineConfig({
  plugins: [svelte(), interfaceFont(), firstScreenTexts(), asciiScripts()],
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
        // Reads the backend's facts from a file the build writes: run by ctest (ui.facts.*).
        test: { name: "facts", include: ["tests/facts/**/*.test.ts"], environment: "node" },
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
