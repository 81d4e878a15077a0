// Texts a new user reads, in English and Korean: none cut or run into its neighbour, and one
// word for one thing. Each case leaves a screenshot to look at.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness } from "./browser";
import { playing, ready, type W } from "./playerPage";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

type Lang = "en" | "ko";
const LANGS: Lang[] = ["en", "ko"];

// Elements of the selector whose text is wider than their box, or whose box reaches into the
// next element of its row.
const clipped = (page: Page, selector: string) =>
  page.locator(selector).evaluateAll((els) =>
    els.flatMap((el) => {
      const next = el.nextElementSibling?.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(el);
      const text = range.getBoundingClientRect();
      const cut = el.scrollWidth > el.clientWidth + 1 || text.right > box.right + 1;
      const into = next !== undefined && next.left > box.left && text.right > next.left;
      return cut || into ? [`${el.textContent}: text to ${text.right}, box to ${box.right}, next at ${next?.left}`] : [];
    }),
  );

describe("the player's picture panel", () => {
  it.each(LANGS)("in %s keeps every colour name clear of its slider", async (language) => {
    const { page, shot } = await ready(harness, 1280, {}, { language });
    await playing(page);
    await page.evaluate(() => (window as unknown as W).__player.playerUi.togglePanel("video"));
    await page.locator(".color-name").first().waitFor();
    await page.waitForTimeout(400); // the panel's slide-in
    await page.locator(".color-name").last().scrollIntoViewIfNeeded();
    expect(await clipped(page, ".color-name")).toEqual([]);
    await shot(`texts-picture-panel-${language}`);
    await page.evaluate(() => (window as unknown as W).__player.playerUi.closePanel());
    await shot(`texts-player-${language}`);
  });
});

async function settingsScreen(language: Lang) {
  const open = await harness.open({ bridge: shellBridge({ language }) });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await open.page.locator('.sidebar [data-view="settings"]').click();
  await open.page.locator(".custom input").first().waitFor();
  return open;
}

describe("the seek steps' own fields", () => {
  it.each(LANGS)("in %s show their whole placeholder", async (language) => {
    const { page, shot } = await settingsScreen(language);
    const fits = await page.locator(".custom input").evaluateAll((inputs) =>
      (inputs as HTMLInputElement[]).map((input) => {
        const style = getComputedStyle(input);
        const context = document.createElement("canvas").getContext("2d")!;
        context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        return { text: input.placeholder, need: Math.ceil(context.measureText(input.placeholder).width), has: input.clientWidth };
      }),
    );
    expect(fits.length).toBeGreaterThan(0);
    expect(fits.filter((f) => f.need > f.has)).toEqual([]);
    await page.locator(".custom").first().scrollIntoViewIfNeeded();
    await shot(`texts-seek-steps-${language}`);
  });
});

describe("the album page", () => {
  const song = (i: number) => ({
    path: `/music/Blue Hour/${i}.mp3`, title: `Track ${i}`, artist: "Ann Lee", album: "Blue Hour", albumArtist: "Ann Lee",
    genre: "Pop", track: i, disc: 0, year: 2001, duration: 200, size: 1000, modified: 1, added: 1000 + i, art: null, lyrics: false,
  });
  const songs = [1, 2, 3].map(song);
  const library = { songs, folders: ["/music"], scannedAt: 1 };

  it.each([
    ["en", "Album", "Album", "Albums"],
    ["ko", "앨범", "앨범", "앨범"],
  ] as const)("in %s names one album %s, the songs' column %s and the tab %s", async (language, eyebrow, column, tab) => {
    const open = await harness.open({
      bridge: shellBridge(
        { language, musicFolders: ["/music"] },
        {
          answers: {
            music_library: library, music_scan: library, music_default_folder: "/home/u/Music",
            music_playlists: { version: 1, playlists: [], plays: {} }, music_paths_exist: [], music_read_files: [],
            music_lyrics: null, mpv_get: null, mpv_set: null, mpv_command: null, mpv_command_async: null, mpv_observe: null,
          },
        },
      ),
    });
    const { page, shot } = open;
    await page.goto(harness.server.url);
    await waitForMark(page, "quen:ready");
    await probe(page);
    await page.evaluate(() => (window as unknown as { __probe: { nav: { go(v: string): void } } }).__probe.nav.go("music"));
    await page.waitForSelector(".music .grid .tile");
    expect(await page.getByRole("tab").first().textContent()).toBe(tab);
    await page.getByRole("tab").nth(1).click();
    await page.locator(".songs-head").waitFor();
    expect(await page.locator(".songs-head span").nth(2).textContent()).toBe(column);
    await shot(`texts-music-songs-${language}`);
    type Q = { __quen: Record<string, any> };
    await page.evaluate(() => (window as unknown as Q).__quen.musicUi.openAlbum((window as unknown as Q).__quen.music.lib.albums[0].key));
    await page.locator(".eyebrow").waitFor();
    expect(await page.locator(".eyebrow").textContent()).toBe(eyebrow);
    await page.waitForTimeout(300);
    await shot(`texts-album-page-${language}`);
  });
});
