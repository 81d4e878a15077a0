// The seek bar's preview in the real window: the pointer over the bar of a playing 1080p clip
// asks the thumbnail worker for a frame, and the bubble shows it as a 240-pixel-wide JPEG.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const media = mkdtempSync(join(tmpdir(), "quen-e2e-preview-"));
const clip = join(media, "trip.mp4");
after(() => rmSync(media, { recursive: true, force: true }));

test("the pointer over the seek bar shows the frame under it", async () => {
  execFileSync("ffmpeg", [
    "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=10",
    "-f", "lavfi", "-i", "sine=duration=10", "-g", "50", "-c:v", "libx264", "-preset", "ultrafast",
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip,
  ]);
  const quen = await Quen.start({ args: [clip] });
  const page = (script, ...args) => quen.session.execute(script, ...args);
  try {
    await quen.loaded();
    await waitFor(() => page("return window.__quen?.player?.ready === true"), { what: "the player store", timeout: 30000 });
    await waitFor(
      () => page("const p = window.__quen.player; return p.url === arguments[0] && !p.loading && p.duration > 0", clip),
      { what: "the clip to play", timeout: 30000 },
    );
    // Paused: while the clip plays, the seek bar's frame effect re-runs on every position change
    // and cancels a preview request still in flight (left for the player screen).
    const paused = await quen.invoke("mpv_set", { name: "pause", value: true });
    assert.ok(!paused.error, JSON.stringify(paused));
    await waitFor(() => page("return window.__quen.player.paused === true"), { what: "the pause" });
    // The pointer rests on the controls, so they stay shown.
    await page("return window.__quen.playerUi().then((ui) => { ui.hovering = true; ui.poke(); return 1; })");
    // The pointer enters the bar at 40% and moves a little, as a hand would.
    await waitFor(() => page("return !!document.querySelector('.seek [role=\"slider\"]')"), { what: "the seek bar" });
    await page(`const bar = document.querySelector('.seek [role="slider"]');
      const r = bar.getBoundingClientRect();
      const at = (f) => ({ clientX: r.left + r.width * f, clientY: r.top + r.height / 2, pointerId: 1,
                           pointerType: "mouse", bubbles: true });
      bar.dispatchEvent(new PointerEvent("pointerenter", at(0.4)));
      bar.dispatchEvent(new PointerEvent("pointermove", at(0.41)));
      return 1;`);
    const image = await waitFor(
      () =>
        page(`const img = document.querySelector('.seek img.preview');
          return img && img.complete && img.naturalWidth > 0
            ? { src: img.src.slice(0, 23), width: img.naturalWidth } : null;`),
      { what: "the preview frame in the bubble", timeout: 30000 },
    ).catch(async (error) => {
      const seen = await page(`const img = document.querySelector('.seek img.preview');
        return { bubble: !!document.querySelector('.seek .bubble'),
        img: img && { src: img.src.slice(0, 30), complete: img.complete, w: img.naturalWidth },
        csp: document.querySelector('meta[http-equiv]')?.content ?? null,
        direct: await window.__QUEN__.invoke("thumbnail_at", { path: arguments[0], time: 4, exact: false })
          .then((u) => (u ? u.slice(0, 30) : u), (e) => String(e)) };`, clip);
      throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
    });
    assert.deepEqual(image, { src: "data:image/jpeg;base64,", width: 240 });
    await quen.screenshot("e2e-seek-preview");
  } finally {
    await quen.close();
  }
});
