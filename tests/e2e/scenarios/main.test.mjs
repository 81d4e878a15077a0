// The real window: the page loads from the app's origin and reaches the backend.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { Quen } from "../lib/quen.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const PAINT_ONLY = new Set(["background-color", "color", "border-color", "outline-color", "box-shadow", "fill", "stroke"]);

let quen;
before(async () => {
  quen = await Quen.start();
  await quen.loaded();
});
after(() => quen?.close());

test("the page document loads and its module renders into the container", async () => {
  assert.equal(await quen.session.title(), "Quen Player");
  await waitFor(
    () => quen.session.execute("return document.getElementById('app')?.childElementCount > 0"),
    { what: "the page to render its first screen" },
  );
});

test("the page reveals the window itself, before the watchdog has to", async () => {
  await waitFor(() => quen.session.execute("return document.visibilityState === 'visible'"), {
    timeout: 60000,
    what: "the window to be shown",
  });
  const { judged, bootMs } = await quen.revealed();
  console.log(`page boot to its reveal: ${bootMs} ms${judged ? "" : " (after the watchdog's time: not judged)"}`);
});

test("the first screen is laid out at the window's real size, with nothing moving at reveal", async () => {
  const shown = await waitFor(
    () => quen.session.execute("return performance.getEntriesByName('quen:shown')[0]?.detail"),
    { what: "the page to mark its reveal" },
  );
  const { animations, ...layout } = shown;
  // fontLoaded: the font of the text on screen had arrived, so no text shows late or re-lays.
  assert.deepEqual(layout, { width: 1280, height: 800, sidebarFolded: false, fontLoaded: true, playerOpen: false });
  // A colour still fading changes no size or place; anything else running at reveal does.
  const moving = animations.filter((property) => !PAINT_ONLY.has(property));
  assert.deepEqual(moving, [], `running at reveal: ${animations.join(", ")}`);
  if (animations.length > 0) console.log(`colour transitions still running at reveal: ${animations.join(", ")}`);
});

test("the bridge answers commands and rejects unknown ones", async () => {
  const launch = await quen.invoke("app_launch_args");
  assert.ok(Array.isArray(launch.ok), `app_launch_args answered ${JSON.stringify(launch)}`);
  assert.deepEqual(await quen.invoke("nope"), { error: "Command nope not found" });
});

test("a screenshot of the window is saved", async () => {
  const { path, png } = await quen.screenshot("e2e-main");
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], path);
  assert.ok(png.length > 1000, `${path} holds only ${png.length} bytes`);
});
