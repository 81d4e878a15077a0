// The live TV screen in the real window against a loopback KBOX partner: the channels list by
// number, a click plays a generated video inside the stage, and the replay tab lists a show's
// episodes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { serveLoopback } from "../lib/loopback.mjs";
import { outputDir, Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const KEY = "e2e-default-key-3c9e1a7b5d2f8e4c6a0b9d1f";
const home = mkdtempSync(join(tmpdir(), "quen-e2e-live-page-"));
let server;
let origin;

before(async () => {
  const clip = join(home, "clip.ts");
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=duration=30:size=320x180:rate=25",
    "-f", "lavfi", "-i", "sine=duration=30", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-f", "mpegts", clip]);
  const video = readFileSync(clip);
  server = await serveLoopback((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const json = (body) => {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (url.pathname === "/api/partner/v1/channels")
      return json({
        channels:
          url.searchParams.get("kind") === "tv"
            ? [
                { id: "t9", name: "Nine <i>News</i>", no: 9, category: "뉴스", now: "Evening", stream: { url: `${origin}/live.ts` } },
                { id: "t2", name: "Two", no: 2, category: "스포츠", stream: { url: `${origin}/live.ts?two` } },
              ]
            : [],
      });
    if (url.pathname === "/api/partner/v1/films")
      return json({ shows: [{ id: "s1", name: "Show One", kind: "drama", episodes: 2 }], films: [{ title: "Film", videoId: "film1", year: 2020 }] });
    if (url.pathname === "/api/partner/v1/films/shows/s1")
      return json({ episodes: [{ title: "Episode A", videoId: "a1" }, { title: "Episode B", videoId: "b1" }] });
    if (url.pathname === "/live.ts") {
      res.writeHead(200, { "content-type": "video/mp2t", "content-length": String(video.length) });
      return res.end(video);
    }
    res.writeHead(404).end();
  });
  origin = server.origin;
});

after(async () => {
  await server?.close();
  rmSync(home, { recursive: true, force: true });
});

// The share of strongly coloured pixels (the test pattern) of the screen inside an element of the
// page, read from the root window as the user sees it.
async function colourfulShare(quen, selector) {
  const [at, r] = await Promise.all([
    quen.session.execute("return window.__QUEN__.window.outer_position()"),
    quen.session.execute("const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.left, b.top, b.width, b.height].map(Math.round);", selector),
  ]);
  const crop = `${r[2] - 8}x${r[3] - 8}+${at.x + r[0] + 4}+${at.y + r[1] + 4}`;
  const raw = execFileSync("sh", ["-c", `import -window root png:- | convert png:- -crop ${crop} +repage rgb:-`], { maxBuffer: 64 << 20 });
  let hits = 0;
  for (let i = 0; i + 2 < raw.length; i += 3)
    if (Math.max(raw[i], raw[i + 1], raw[i + 2]) - Math.min(raw[i], raw[i + 1], raw[i + 2]) > 80) hits++;
  return hits / Math.max(1, raw.length / 3);
}

const click = (quen, selector) =>
  quen.session.execute(
    `const el = [...document.querySelectorAll(arguments[0])].find((e) => !e.disabled);
     if (!el) return false; el.click(); return true;`,
    selector,
  );
const texts = (quen, selector) =>
  quen.session.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());`, selector);

test("channels list by number, one plays in the stage, and the replay tab lists a show's episodes", async () => {
  const quen = await Quen.start({
    args: ["--view", "live"],
    env: { HOME: home, QUEN_KBOX_ORIGIN: origin, QUEN_KBOX_DEFAULT_KEY: KEY },
  });
  try {
    await quen.loaded();
    await waitFor(async () => (await texts(quen, ".channels .row-name")).length === 2, { timeout: 30000, what: "the channel list" });
    assert.deepEqual(await texts(quen, ".channels .row-name"), ["Two", "Nine <i>News</i>"]);
    assert.equal(await quen.session.execute(`return document.querySelectorAll(".channels i:not(:empty), .stage-col i:not(:empty)").length`), 0);

    assert.ok(await click(quen, ".channels li:nth-child(2) .row-main"));
    await waitFor(async () => (await quen.invoke("mpv_get", { name: "time-pos" })).ok > 0.5, { timeout: 30000, what: "the channel to play" });
    await waitFor(() => quen.session.execute(`return !!document.querySelector("button.preview.video")`), { timeout: 20000, what: "the video in the stage" });
    // The picture is seen through the page, inside the stage.
    const seen = await waitFor(async () => {
      const share = await colourfulShare(quen, "button.preview.video");
      return share > 0.3 ? share : null;
    }, { timeout: 15000, interval: 500, what: "the picture in the stage" }).catch(() => 0);
    if (!seen) execFileSync("import", ["-window", "root", join(outputDir(), "live-stage-root.png")]);
    assert.ok(seen > 0.3, `the channel's picture is not seen in the stage (${seen})`);
    assert.equal(await quen.session.execute(`return !!document.querySelector("[aria-label][role=application].player")`), false);
    await quen.screenshot("live-stage");

    assert.ok(await click(quen, "#live-tab-replay"));
    await waitFor(() => click(quen, ".replay .card-item:not(.film)"), { timeout: 20000, what: "the show card" });
    await waitFor(async () => (await texts(quen, ".replay .ep-title")).length === 2, { timeout: 20000, what: "the episodes" });
    assert.deepEqual(await texts(quen, ".replay .ep-title"), ["Episode A", "Episode B"]);
    await quen.screenshot("live-replay");
  } finally {
    await quen.close();
  }
});
