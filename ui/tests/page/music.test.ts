// The music screen in the built page behind the stand-in bridge: scans with progress, playlist
// saves in order, the song table's selection and keys, drags, the back keys, the popover and
// the lyrics.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { probe, shellBridge, startHarness, waitForMark, type Harness, type OpenPage } from "./browser";
import type { FakeConfig } from "./fakeBridge";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(() => harness?.close());

interface W {
  __quen: Record<string, any>;
  __probe: { nav: { go(view: string): void; openPlayer(): void; closePlayer?(): void; playerOpen: boolean } };
  __fake: {
    calls: Array<{ cmd: string; args: Record<string, unknown>; at: number }>;
    names(): string[];
    pendingNames(): string[];
    release(cmd: string, value?: unknown, index?: number): void;
    emit(event: string, payload: unknown): void;
    listening(event: string): number;
  };
}

const ALBUMS = ["Blue Hour", "Night Drive", "Paper Moon", "Sea Glass"];
const ARTISTS = ["Ann Lee", "Bo Kim", "Cyan", "Dana"];
function song(i: number, extra: Record<string, unknown> = {}) {
  const album = ALBUMS[i % ALBUMS.length]!;
  return {
    path: `/music/${album}/${String(i).padStart(2, "0")} Track ${i}.mp3`,
    title: `Track ${i}`,
    artist: ARTISTS[i % ARTISTS.length],
    album,
    albumArtist: ARTISTS[i % ARTISTS.length],
    genre: "Pop",
    track: Math.floor(i / ALBUMS.length) + 1,
    disc: 0,
    year: 2000 + (i % 7),
    duration: 150 + i * 7,
    size: 1000,
    modified: 1,
    added: 1000 + i,
    art: null,
    lyrics: i === 0,
    ...extra,
  };
}
export const LIBRARY = Array.from({ length: 24 }, (_, i) => song(i));
const library = (songs = LIBRARY) => ({ songs, folders: ["/music"], scannedAt: 1 });

function bridge(extra: FakeConfig = {}, settings: Record<string, unknown> = {}) {
  return shellBridge(
    { musicFolders: ["/music"], ...settings },
    {
      ...extra,
      answers: {
        music_library: library(),
        music_default_folder: "/home/u/Music",
        music_scan: library(),
        music_playlists: { version: 1, playlists: [], plays: {} },
        music_playlists_set: null,
        music_paths_exist: [],
        music_read_files: [],
        music_lyrics: null,
        mpv_get: null,
        mpv_set: null,
        mpv_command: null,
        mpv_command_async: null,
        mpv_observe: null,
        ...extra.answers,
      },
    },
  );
}

async function openMusic(options: { bridge?: FakeConfig; width?: number; storage?: Record<string, string> } = {}): Promise<OpenPage> {
  const open = await harness.open({ bridge: options.bridge ?? bridge(), width: options.width, storage: options.storage });
  await open.page.goto(harness.server.url);
  await waitForMark(open.page, "quen:ready");
  await probe(open.page);
  await open.page.evaluate(() => (window as unknown as W).__probe.nav.go("music"));
  await open.page.waitForSelector(".music");
  return open;
}

const calls = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as W).__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

describe("music screen", () => {
  it("shows the library's albums and songs, sorted by title both ways", async () => {
    const { page, shot, errors, violations } = await openMusic();
    await page.waitForSelector(".music .grid .tile");
    expect(await page.locator(".music .grid .tile").count()).toBe(4);
    await shot("music-albums-1280");
    await page.getByRole("tab", { name: "노래" }).click();
    await page.waitForSelector(".row[data-i]");
    const titles = () => page.$$eval(".row .name", (els) => els.map((e) => e.textContent));
    expect((await titles()).slice(0, 3)).toEqual(["Track 0", "Track 1", "Track 2"]);
    await page.getByRole("button", { name: "오름차순" }).click();
    expect((await titles()).slice(0, 3)).toEqual(["Track 23", "Track 22", "Track 21"]);
    await shot("music-songs-1280");
    expect(errors).toEqual([]);
    expect(violations).toEqual([]);
  });
});
