// Station logos in the real window come through the backend's picture route: an ordinary logo
// is shown reduced to the tile's size, a 20000 x 20000 PNG falls back to the station's
// monogram, and a picture put in the page straight from an http address is refused by the
// page's policy without a request.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { hugePng, logoPng } from "../lib/pictures.mjs";
import { serveLoopback } from "../lib/loopback.mjs";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const home = mkdtempSync(join(tmpdir(), "quen-e2e-remote-pictures-"));
const hits = new Map();
let server;
let origin;

before(async () => {
  const pictures = new Map([
    ["/ordinary.png", logoPng(256)],
    ["/huge.png", hugePng(20000)],
    ["/direct.png", logoPng(16)],
  ]);
  server = await serveLoopback((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    hits.set(url.pathname, (hits.get(url.pathname) ?? 0) + 1);
    if (url.pathname === "/json/stations/search") {
      const station = (id, name, favicon) => ({ stationuuid: id, name, url_resolved: `${origin}/${id}.mp3`, tags: "jazz", countrycode: "KR", favicon });
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify([station("plain", "Plain FM", `${origin}/ordinary.png`), station("huge", "Huge FM", `${origin}/huge.png`)]));
      return;
    }
    const body = pictures.get(url.pathname);
    if (!body) return res.writeHead(404).end();
    res.writeHead(200, { "content-type": "image/png", "content-length": body.length });
    res.end(body);
  });
  origin = server.origin;
});

after(async () => {
  await server?.close();
  rmSync(home, { recursive: true, force: true });
});

// Each station tile's name, its picture's address and drawn size, or its monogram text.
const tiles = (quen) =>
  quen.session.execute(`return [...document.querySelectorAll(".list-area .tile")].map((tile) => {
    const img = tile.querySelector(".mg img");
    return {
      name: tile.querySelector(".name")?.textContent.trim(),
      src: img?.getAttribute("src") ?? null,
      width: img && img.complete ? img.naturalWidth : 0,
      monogram: img ? null : tile.querySelector(".mg")?.textContent.trim(),
    };
  });`);

test("station logos come through the picture route, reduced or refused", async () => {
  const quen = await Quen.start({
    args: ["--view", "radio"],
    env: { HOME: home, QUEN_KBOX_ORIGIN: "", QUEN_RADIO_BROWSER: `${origin}/json` },
  });
  try {
    await quen.loaded();
    let shown = [];
    await waitFor(
      async () => {
        shown = await tiles(quen);
        const plain = shown.find((t) => t.name === "Plain FM");
        const huge = shown.find((t) => t.name === "Huge FM");
        return plain?.width > 0 && huge?.monogram;
      },
      { timeout: 60000, what: "the ordinary logo drawn and the huge one replaced by its monogram" },
    );
    await quen.screenshot("remote-pictures");
    const plain = shown.find((t) => t.name === "Plain FM");
    assert.ok(plain.src.startsWith("voduzer://remote/"), plain.src);
    assert.ok(plain.src.endsWith(encodeURIComponent(`${origin}/ordinary.png`)), plain.src);
    // Asked for a 52 px tile, the 256 px logo comes back in the 96 px bucket.
    assert.equal(plain.width, 96);
    assert.equal(hits.get("/ordinary.png"), 1);
    assert.equal(hits.get("/huge.png"), 1);

    const direct = await quen.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const img = document.createElement("img");
       img.onload = () => done("loaded");
       img.onerror = () => done("refused");
       img.src = arguments[0];
       document.body.append(img);`,
      `${origin}/direct.png`,
    );
    assert.equal(direct, "refused");
    assert.equal(hits.get("/direct.png") ?? 0, 0);
  } finally {
    await quen.close();
  }
});
