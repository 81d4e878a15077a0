// Typed addresses in the real window: an address pasted into the command palette plays an HLS
// stream served from loopback, and a refused port, a missing file and a name that does not
// resolve each end on the error card with its own message.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const CONTROL = "\uE009";
const ENTER = "\uE007";
const media = mkdtempSync(join(tmpdir(), "quen-e2e-network-"));
const hls = join(media, "hls");
let server, origin, quen;
const hits = new Map(); // path → requests

before(async () => {
  mkdirSync(hls);
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y",
    "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=8", "-f", "lavfi", "-i", "sine=frequency=440:duration=8",
    "-g", "25", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
    "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod", join(hls, "index.m3u8")]);
  server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    hits.set(path, (hits.get(path) ?? 0) + 1);
    const name = path.startsWith("/hls/") ? path.slice(5) : "";
    if (/^[\w.]+$/.test(name)) {
      try {
        const body = readFileSync(join(hls, name));
        res.writeHead(200, { "content-type": name.endsWith(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t" });
        res.end(body);
        return;
      } catch {
        // not there: a 404 below
      }
    }
    res.writeHead(404).end("not here");
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  origin = `http://127.0.0.1:${server.address().port}`;
  quen = await Quen.start({ args: ["--view", "home"] });
  await quen.loaded();
  await waitFor(() => page("return window.__quen.player.ready"), { what: "the player store", timeout: 30000 });
  await page("return window.__quen.settings.update({ language: 'ko' }).then(() => 1)");
  await waitFor(() => page("return document.documentElement.lang.startsWith('ko')"), { what: "the Korean texts" });
});

after(async () => {
  await quen?.close();
  await new Promise((resolve) => server?.close(resolve));
  rmSync(media, { recursive: true, force: true });
});

const page = (script, ...args) => quen.session.execute(script, ...args);

// Pastes the address into the palette and takes its first entry, "이 주소 바로 재생".
async function typeAddress(address) {
  const shown = () => page("return document.querySelector('[role=combobox][aria-label=\"명령 검색\"]') !== null");
  // The title bar's search field on the home screen, the key over the player.
  const field = await page(
    `const b = document.querySelector('button.search'); if (!b) return null;
     const r = b.getBoundingClientRect(), x = r.x + r.width / 2, y = r.y + r.height / 2;
     return b.contains(document.elementFromPoint(x, y)) ? { x, y } : null;`,
  );
  if (field) {
    await quen.session.clickAt(field.x, field.y);
    await waitFor(shown, { what: "the palette" });
  } else {
    // The first key after the palette closed can miss the window; each try waits long enough
    // that a slow palette is not closed again by the next press.
    for (let attempt = 0; attempt < 4 && !(await shown()); attempt++) {
      await quen.session.pressChord(CONTROL, "k");
      await waitFor(shown, { what: "the palette", timeout: 5000 }).catch(() => {});
    }
    assert.ok(await shown(), "the palette over the player");
  }
  await page(
    `const field = document.querySelector('[role=combobox][aria-label="명령 검색"]');
     field.value = arguments[0];
     field.dispatchEvent(new Event("input", { bubbles: true }));
     return 1;`,
    address,
  );
  await waitFor(() => page("return document.querySelector('#cmdk-0 .title')?.textContent === '이 주소 바로 재생'"), {
    what: "the play-address entry",
  });
  await quen.session.pressKey(ENTER);
}

const card = () =>
  page(`const c = document.querySelector('.error-card');
        return c ? [c.querySelector('.etitle')?.textContent, c.querySelector('.edetail')?.textContent] : null`);

test("an HLS address from loopback plays", async () => {
  await typeAddress(`${origin}/hls/index.m3u8`);
  await waitFor(
    () => page("const p = window.__quen.player; return p.error === null && !p.loading && p.duration > 7 && p.timePos > 0.5"),
    { what: "the stream to play", timeout: 60000 },
  );
  assert.equal(await card(), null);
  await quen.screenshot("network-hls-playing");
  // Played to its end, each segment was fetched once (no re-fetch of a finished segment).
  await waitFor(() => page("return window.__quen.player.eof"), { what: "the end of the stream", timeout: 60000 });
  const segments = [...hits].filter(([path]) => path.endsWith(".ts"));
  assert.ok(segments.length >= 4, JSON.stringify(segments));
  assert.deepEqual(segments.filter(([, count]) => count !== 1), []);
});

const CONNECT = ["연결할 수 없어요", "인터넷 연결을 확인하거나 잠시 뒤 다시 시도해 주세요."];

test("each failed address shows why on the error card", async () => {
  const cases = [
    ["refused", "http://127.0.0.1:9/live.m3u8"],
    ["missing", `${origin}/gone.mp4`],
    ["unresolved", "http://quen-e2e.invalid/stream.mp3"],
  ];
  for (const [name, address] of cases) {
    await typeAddress(address);
    await waitFor(async () => (await card())?.[0] !== undefined && (await page("return window.__quen.player.url")) === address, {
      what: `the error card for ${address}`,
      timeout: 60000,
    });
    assert.deepEqual(await card(), CONNECT, `${name}: ${await page("return window.__quen.player.error")}`);
    await quen.screenshot(`network-error-${name}`);
  }
});
