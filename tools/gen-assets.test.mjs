// node --test tools/
import { createHash } from "node:crypto";
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { brotliDecompressSync } from "node:zlib";
import {
  STYLE_NONCE_PLACEHOLDER,
  addStyleNonces,
  collect,
  cString,
  inlineScripts,
  mimeOf,
  scriptSources,
} from "./gen-assets.mjs";

test("mime types by extension", () => {
  const cases = [
    ["index.html", "text/html"],
    ["assets/a.js", "text/javascript"],
    ["assets/a.CSS", "text/css"],
    ["fonts/PretendardVariable.woff2", "font/woff2"],
    ["icon.svg", "image/svg+xml"],
    ["_app/version.json", "application/json"],
    ["favicon.ico", "image/x-icon"],
    ["notes.txt", "application/octet-stream"],
    ["LICENSE", "application/octet-stream"],
    [".hidden", "application/octet-stream"],
    ["dir.js/readme", "application/octet-stream"],
  ];
  for (const [path, mime] of cases) assert.equal(mimeOf(path), mime, path);
});

test("inline styles get the nonce placeholder, once", () => {
  const html = '<style>a{}</style><STYLE media="x">b{}</STYLE><style nonce="n">c{}</style><styles>';
  assert.equal(
    addStyleNonces(html),
    `<style nonce="${STYLE_NONCE_PLACEHOLDER}">a{}</style>` +
      `<STYLE nonce="${STYLE_NONCE_PLACEHOLDER}" media="x">b{}</STYLE>` +
      '<style nonce="n">c{}</style><styles>',
  );
});

test("a string literal carries every byte value", () => {
  const all = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
  // Decode the C escapes back: octal escapes are always three digits.
  const literal = cString(Buffer.concat([all, Buffer.from("7?1")]))
    .split("\n")
    .map((line) => line.trim().slice(1, -1))
    .join("");
  const decoded = Buffer.from(
    literal.replace(/\\([0-7]{3})/g, (_, oct) => String.fromCharCode(parseInt(oct, 8))),
    "latin1",
  );
  assert.deepEqual(decoded, Buffer.concat([all, Buffer.from("7?1")]));
  assert.doesNotMatch(literal, /\?\?/);
});

test("files are listed in byte order with nested paths and round-trip", () => {
  const dist = mkdtempSync(join(tmpdir(), "gen-assets-"));
  try {
    mkdirSync(join(dist, "assets", "fonts"), { recursive: true });
    const names = ["index.html", "assets/a.js", "assets/B.js", "assets/fonts/é.woff2", "Z.png"];
    for (const name of names) writeFileSync(join(dist, name), `<style>${name}</style>`);
    const files = collect(dist);
    assert.deepEqual(
      files.map((f) => f.path),
      ["Z.png", "assets/B.js", "assets/a.js", "assets/fonts/é.woff2", "index.html"],
    );
    for (const file of files) {
      const plain = brotliDecompressSync(file.brotli);
      assert.equal(plain.length, file.size);
      assert.equal(plain.includes(STYLE_NONCE_PLACEHOLDER), file.path === "index.html", file.path);
    }
  } finally {
    rmSync(dist, { recursive: true, force: true });
  }
});

test("script sources: a module's hash and the document's inline scripts", () => {
  // Known value: SHA-256 of "abc".
  const abc = "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='";
  assert.deepEqual(scriptSources("assets/a.JS", Buffer.from("abc")), [abc]);
  assert.deepEqual(scriptSources("assets/a.css", Buffer.from("abc")), []);
  const html =
    '<SCRIPT>abc</SCRIPT><script type="module" src="/a.js"></script><script></script>' +
    "<script>é\u{1F600}</script><style>x</style><script>unclosed";
  assert.deepEqual(
    inlineScripts(Buffer.from(html)).map((s) => s.toString("utf8")),
    ["abc", "é\u{1F600}"],
  );
  // Hashed as bytes: a non-ASCII script hashes as its UTF-8.
  const [, wide] = scriptSources("index.html", Buffer.from(html));
  const expected = createHash("sha256").update(Buffer.from("é\u{1F600}", "utf8")).digest("base64");
  assert.equal(wide, `'sha256-${expected}'`);
  assert.deepEqual(scriptSources("settings/index.html", Buffer.from(html)), []);
});
