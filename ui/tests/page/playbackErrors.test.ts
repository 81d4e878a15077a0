// The error card for each failure text the backend sends with a failed load.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./browser";
import { playing, ready, type W } from "./playerPage";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

// [address, the end-file's error text, card title, card detail]
type Row = [string, string, string, string];
const connect = (url: string, error: string): Row => [url, error, "연결할 수 없어요", "인터넷 연결을 확인하거나 잠시 뒤 다시 시도해 주세요."];

const FAILURES: Row[] = [
  connect("http://127.0.0.1:9/live.m3u8", "loading failed: Connection refused"),
  connect("http://radio.invalid/stream", "loading failed: Failed to resolve hostname"),
  connect("http://127.0.0.1:8080/gone.mp4", "loading failed: HTTP error 404"),
  connect("https://127.0.0.1:8080/private.mp4", "loading failed: HTTP error 403"),
  connect("http://10.0.0.1/x.mp4", "loading failed: Connection timed out"),
  connect("http://10.0.0.1/x.mp4", "loading failed: Connection failed"),
  connect("https://127.0.0.1:8080/x.mp4", "loading failed: TLS error"),
  connect("rtsp://127.0.0.1:9/live", "unrecognized file format: Connection refused"),
  // a network file whose connection broke off before its end
  connect("http://127.0.0.1:8080/movie.mp4", "Connection interrupted"),
  connect("http://127.0.0.1:8080/movie.mp4", "Connection interrupted: Connection refused"),
  ["/media/영화/gone.mkv", "loading failed: No such file or directory", "파일을 찾을 수 없어요", "파일이 옮겨졌거나 지워졌는지 확인해 주세요."],
  ["http://127.0.0.1:8080/x.mp4", "loading failed", "재생하지 못했어요", "주소가 올바른지, 인터넷이 연결되어 있는지 확인해 주세요."],
];

describe("player error card", () => {
  it("names why a load failed, from the text the engine's end-file carries", async () => {
    const { page, violations, shot } = await ready(harness);
    await page.waitForFunction(() => (window as unknown as W & { __fake: { listening(e: string): number } }).__fake.listening("mpv-event") > 0);
    for (const [url, error, title, detail] of FAILURES) {
      await playing(page, { url, title: "x", error: null });
      await page.evaluate((error) => {
        const fake = (window as unknown as { __fake: { emit(e: string, p: unknown): void } }).__fake;
        fake.emit("mpv-event", { type: "end-file", reason: "error", error });
      }, error);
      const card = page.getByRole("alert");
      await card.locator(".etitle").filter({ hasText: title }).waitFor();
      expect(await card.locator(".edetail").textContent(), error).toBe(detail);
      if (error.endsWith("Connection refused") && url.startsWith("http:")) await shot("player-error-refused");
    }
    expect(violations).toEqual([]);
  });
});
