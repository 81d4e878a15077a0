// Serves a built page on loopback the way the shell serves its stored files: the document with
// its content security policy and a fresh style nonce per load, every other path by its file.
import { createHash, randomBytes } from "node:crypto";
import { readFileSync, existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
// @ts-expect-error the build's own helper is plain JavaScript
import { addStyleNonces, STYLE_NONCE_PLACEHOLDER } from "../../../tools/gen-assets.mjs";

// The shell's base policy with the cover scheme it adds (the connect-src endpoint is the
// shell's inter-process one).
export const BASE_POLICY =
  "default-src 'self'; img-src 'self' data: blob: voduzer:; " +
  "media-src 'self' data: blob: https: http: voduzer:; style-src 'self' 'unsafe-inline'; " +
  "font-src 'self' data:; connect-src ipc: quen://ipc";

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".json": "application/json",
  ".svg": "image/svg+xml",
};

function inlineScripts(html: string): string[] {
  return [...html.matchAll(/<script\b(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/gi)].map((m) => m[1] ?? "");
}

const sha256 = (text: string) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;

export function policeDocument(html: string): { header: string; body: string } {
  const nonce = BigInt.asUintN(64, randomBytes(8).readBigUInt64BE()).toString();
  const body = (addStyleNonces(html) as string).replaceAll(STYLE_NONCE_PLACEHOLDER as string, nonce);
  const scripts = ["'self'", ...inlineScripts(html).map(sha256)].join(" ");
  const header = BASE_POLICY.replace(
    "style-src 'self' 'unsafe-inline'",
    `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`,
  ) + `; script-src ${scripts}`;
  return { header, body };
}

export interface PageServer {
  url: string;
  close(): Promise<void>;
}

export async function servePage(dist: string): Promise<PageServer> {
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent((req.url ?? "/").split(/[?#]/)[0] ?? "/");
    const file = normalize(join(dist, path));
    const found = file.startsWith(dist) && existsSync(file) && statSync(file).isFile();
    if (!found || path === "/" || path.endsWith(".html")) {
      const { header, body } = policeDocument(readFileSync(join(dist, "index.html"), "utf8"));
      res.writeHead(200, { "Content-Type": "text/html", "Content-Security-Policy": header });
      res.end(body);
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ready) => server.listen(0, "127.0.0.1", ready));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}
