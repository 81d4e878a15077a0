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

describe("music search", () => {
  // The songs tab narrows the library; a playlist's own box narrows the playlist, in its order.
  const PLACES = [
    {
      place: "the songs tab",
      field: "음악 찾기",
      scope: ".music",
      open: (page: Page) => page.getByRole("tab", { name: "노래" }).click(),
    },
    {
      place: "a playlist's page",
      field: "이 목록에서 찾기",
      scope: ".music .page",
      open: (page: Page) => playlistPage(page, Array.from({ length: 3000 }, (_, i) => song(i).path)).then(() => {}),
    },
  ];
  it.each(PLACES)("narrows a long song list as typed in $place, widens it again, and names a query with no match", async ({ field, scope, open }) => {
    const songs = Array.from({ length: 3000 }, (_, i) => song(i));
    const { page, errors } = await openMusic({ bridge: bridge({ answers: { music_library: library(songs), music_scan: library(songs) } }) });
    await page.waitForFunction((n) => (window as unknown as W).__quen.music.songs.length === n, songs.length);
    await open(page);
    await page.waitForSelector(`${scope} .row[data-i]`);
    const answered = async (query: string) => {
      await page.waitForSelector(`${scope}[data-query="${query}"] .table, ${scope} [data-query="${query}"] .table`);
      return page.evaluate((at) => ({
        count: Number(document.querySelector(`${at} .table`)?.getAttribute("aria-rowcount") ?? 0),
        titles: [...document.querySelectorAll(`${at} .row .name`)].slice(0, 3).map((e) => e.textContent),
      }), scope);
    };
    await page.getByRole("searchbox", { name: field }).click();
    // One key at a time, as typed: each keystroke's search may still be running at the next.
    await page.keyboard.type("track 12");
    // Blanks are ignored: "Track 12", "Track 120"…"129", "Track 1200"…"1299".
    expect(await answered("track 12")).toEqual({ count: 111, titles: ["Track 12", "Track 120", "Track 121"] });
    for (let k = 0; k < 3; k++) await page.keyboard.press("Backspace");
    expect(await answered("track")).toEqual({ count: 3000, titles: ["Track 0", "Track 1", "Track 2"] });
    await page.keyboard.type("zz");
    await page.waitForSelector(`${scope}[data-query="trackzz"] .empty, ${scope} .empty[data-query="trackzz"]`);
    expect(await page.locator(`${scope} .empty strong`).textContent()).toContain("trackzz");
    expect(errors).toEqual([]);
  });
});

type Fake = W["__fake"];
const fake = (page: Page) => page.evaluate(() => (window as unknown as W).__fake.names());

// Plays the library's first songs through the queue and answers like the engine.
async function startQueue(page: Page, count = 5) {
  await page.evaluate(async (n) => {
    const w = window as unknown as W;
    const songs = w.__quen.music.songs.slice(0, n);
    const playing = w.__quen.queue.play(songs);
    const emit = (event: unknown) => w.__fake.emit("mpv-event", event);
    await new Promise((r) => setTimeout(r, 50));
    emit({ type: "property-change", name: "idle-active", value: false });
    emit({ type: "file-loaded" });
    emit({ type: "property-change", name: "pause", value: false });
    await playing;
  }, count);
  await page.waitForFunction(() => (window as unknown as W).__quen.queue.active);
}

async function playlistPage(page: Page, paths: string[]) {
  return page.evaluate((p) => {
    const w = window as unknown as W;
    const made = w.__quen.playlists.create(p, "Mix");
    w.__quen.musicUi.openPlaylist(made.id);
    return made.id as string;
  }, paths);
}

const paths = (page: Page, id: string) =>
  page.evaluate((i) => (window as unknown as W).__quen.playlists.get(i).paths as string[], id);

describe("the playlist tiles", () => {
  it("play from the tile's menu only the songs that are there", async () => {
    const { page } = await openMusic();
    await page.waitForSelector(".music .grid .tile");
    await page.evaluate((p) => (window as unknown as W).__quen.playlists.create(p, "Mix"), [LIBRARY[0]!.path, "/gone/missing.mp3", LIBRARY[1]!.path]);
    await page.locator("#music-tab-playlists").click({ timeout: 5000 });
    await page.getByRole("button", { name: "Mix 재생 목록 열기" }).click({ button: "right", timeout: 5000 });
    await page.getByRole("menuitem", { name: "재생", exact: true }).click({ timeout: 5000 });
    await page.waitForFunction(() => (window as unknown as W).__quen.queue.items.length > 0);
    const queued = await page.evaluate(() => ((window as unknown as W).__quen.queue.items as Array<{ song: { path: string } }>).map((i) => i.song.path));
    expect(queued).toEqual([LIBRARY[0]!.path, LIBRARY[1]!.path]);
  });
});

describe("the album grid", () => {
  it("keeps only the rows near the view in the document, and reaches the last album", async () => {
    const many = Array.from({ length: 600 }, (_, i) => song(i, { album: `Album ${i}`, albumArtist: "", path: `/music/a${i}/x.mp3` }));
    const { page } = await openMusic({ bridge: bridge({ answers: { music_library: library(many), music_scan: library(many) } }) });
    await page.waitForSelector(".music .grid .tile");
    const tiles = () => page.locator(".music .grid .tile").count();
    expect(await tiles()).toBeLessThan(80);
    await page.evaluate(() => {
      const box = document.querySelector(".music .scroll")!;
      box.scrollTop = box.scrollHeight;
    });
    await page.waitForFunction(() => [...document.querySelectorAll(".music .grid .tile .name")].some((e) => e.textContent === "Album 0"));
    expect(await tiles()).toBeLessThan(80);
  });
});

describe("the album grid while it scrolls", () => {
  it("asks for no covers of the tiles it scrolls past, and for those in view once it rests", async () => {
    const many = Array.from({ length: 600 }, (_, i) =>
      song(i, { album: `Album ${i}`, albumArtist: "", path: `/music/a${i}/x.mp3`, art: i.toString(16).padStart(16, "0") }),
    );
    const { page } = await openMusic({ bridge: bridge({ answers: { music_library: library(many), music_scan: library(many) } }) });
    await page.waitForSelector(".music .grid .tile img");
    // Steps through the middle of the grid a frame apart, as a wheel does, reading the covers asked
    // for among the tiles in the document after each step.
    const asked = await page.evaluate(async () => {
      const box = document.querySelector(".music .scroll")!;
      const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      const names = (tiles: Iterable<Element>) => [...tiles].map((tile) => tile.querySelector(".name")?.textContent ?? "");
      const before = new Set(names(document.querySelectorAll(".music .grid .tile")));
      const seen: number[] = [];
      for (let step = 1; step <= 8; step++) {
        box.scrollTop = step * 900;
        await frame();
        const covered = [...document.querySelectorAll(".music .grid .tile")].filter((tile) => tile.querySelector("img"));
        seen.push(names(covered).filter((name) => !before.has(name)).length);
      }
      return seen;
    });
    expect(asked).toEqual(asked.map(() => 0));
    await page.waitForFunction(() => document.querySelectorAll(".music .grid .tile img").length > 0);
  });
});

describe("music stores behind held answers", () => {
  it("shows scan progress while music_scan is held, then the new songs", async () => {
    const { page } = await openMusic({ bridge: bridge({ hold: ["music_scan"] }) });
    await page.waitForSelector(".scan");
    expect(await page.textContent(".scan")).toContain("폴더를 살펴보는 중…");
    await page.waitForFunction(() => (window as unknown as W).__fake.listening("music-scan") > 0);
    await page.evaluate(() => (window as unknown as W).__fake.emit("music-scan", { stage: "read", done: 1200, total: 3400 }));
    await page.waitForFunction(() => document.querySelector(".scan")?.textContent?.includes("1,200 / 3,400"));
    await page.evaluate((lib) => (window as unknown as W).__fake.release("music_scan", lib), library(LIBRARY.slice(0, 8)));
    await page.waitForFunction(() => !document.querySelector(".scan"));
    expect(await page.textContent(".count")).toContain("8곡");
  });

  it("sends the second playlist save only after the first was answered", async () => {
    const { page } = await openMusic({ bridge: bridge({ hold: ["music_playlists_set"] }) });
    await page.evaluate(() => {
      const p = (window as unknown as W).__quen.playlists;
      p.create(["/music/a.mp3"], "One");
      p.create(["/music/b.mp3"], "Two");
    });
    await page.waitForTimeout(100);
    expect((await fake(page)).filter((n) => n === "music_playlists_set").length).toBe(1);
    await page.evaluate(() => (window as unknown as W).__fake.release("music_playlists_set", null));
    await page.waitForFunction(() => (window as unknown as W).__fake.names().filter((n) => n === "music_playlists_set").length === 2);
    const sent = await calls(page, "music_playlists_set");
    expect((sent[1]!.playlists as Array<{ name: string }>).map((p) => p.name)).toEqual(["One", "Two"]);
  });
});

describe("the song table", () => {
  it("selects rows 2 to 5 with Shift+click and removes them with Delete", async () => {
    const { page, shot } = await openMusic();
    const id = await playlistPage(page, LIBRARY.slice(0, 6).map((s) => s.path));
    await page.waitForSelector('.row[data-i="5"]');
    await page.click('.row[data-i="1"]', { modifiers: ["Control"] });
    await page.click('.row[data-i="4"]', { modifiers: ["Shift"] });
    expect(await page.locator(".row.sel").count()).toBe(4);
    await shot("music-playlist-selection");
    await page.keyboard.press("Delete");
    expect(await paths(page, id)).toEqual([LIBRARY[0]!.path, LIBRARY[5]!.path]);
    await page.waitForFunction(() => document.body.textContent?.includes("4곡을 뺐어요"));
  });

  it("moves the focused row with Alt+Up and Alt+Down, not past the ends", async () => {
    const { page } = await openMusic();
    const list = LIBRARY.slice(0, 4).map((s) => s.path);
    const id = await playlistPage(page, list);
    await page.waitForSelector('.row[data-i="3"]');
    await page.focus('.row[data-i="2"]');
    await page.keyboard.press("Alt+ArrowUp");
    expect(await paths(page, id)).toEqual([list[0], list[2], list[1], list[3]]);
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-i") === "1");
    await page.keyboard.press("Alt+ArrowDown");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-i") === "2");
    await page.keyboard.press("Alt+ArrowDown");
    expect(await paths(page, id)).toEqual([list[0], list[1], list[3], list[2]]);
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-i") === "3");
    await page.keyboard.press("Alt+ArrowDown");
    expect(await paths(page, id)).toEqual([list[0], list[1], list[3], list[2]]);
  });

  it("keeps the selected rows together over repeated Alt+Down moves", async () => {
    const { page } = await openMusic();
    const list = LIBRARY.slice(0, 4).map((s) => s.path);
    const id = await playlistPage(page, list);
    await page.waitForSelector('.row[data-i="3"]');
    await page.click('.row[data-i="0"]', { modifiers: ["Control"] });
    await page.click('.row[data-i="1"]', { modifiers: ["Control"] });
    await page.keyboard.press("Alt+ArrowDown");
    expect(await paths(page, id)).toEqual([list[2], list[0], list[1], list[3]]);
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-i") === "2");
    expect(await page.locator(".row.sel").count()).toBe(2);
    await page.keyboard.press("Alt+ArrowDown");
    expect(await paths(page, id)).toEqual([list[2], list[3], list[0], list[1]]);
  });

  it("drags a row down with the scroller moving at its edge", async () => {
    const { page } = await openMusic({ width: 1280 });
    const list = LIBRARY.map((s) => s.path);
    const id = await playlistPage(page, list);
    await page.waitForSelector('.row[data-i="0"]');
    const box = (await page.locator(".music .scroll").boundingBox())!;
    const first = (await page.locator('.row[data-i="0"]').boundingBox())!;
    const scrollTop = () => page.evaluate(() => document.querySelector(".music .scroll")!.scrollTop);
    await page.mouse.move(first.x + 200, first.y + 20);
    await page.mouse.down();
    for (let k = 0; k < 30; k++) await page.mouse.move(first.x + 200, box.y + box.height - 20 - (k % 2));
    expect(await scrollTop()).toBeGreaterThan(100);
    const target = page.locator('.row[data-i="12"]');
    const t = (await target.boundingBox())!;
    await page.mouse.move(t.x + 200, t.y + 10);
    await page.mouse.move(t.x + 200, t.y + 12);
    await page.mouse.up();
    const after = await paths(page, id);
    expect(after.indexOf(list[0]!)).toBe(11);
  });
});

describe("files dropped from outside", () => {
  it("go into the open playlist before the row under the drop point", async () => {
    const dropped = song(90, { path: "/elsewhere/new.flac", title: "Dropped" });
    const { page } = await openMusic({
      bridge: bridge({ answers: { library_scan: { error: "not a folder" }, music_read_files: [dropped] } }),
    });
    const list = LIBRARY.slice(0, 3).map((s) => s.path);
    const id = await playlistPage(page, list);
    await page.waitForSelector('.row[data-i="2"]');
    await page.waitForFunction(() => (window as unknown as W).__fake.listening("drag-drop") > 0);
    const row = (await page.locator('.row[data-i="1"]').boundingBox())!;
    const at = { x: row.x + 100, y: row.y + 10 };
    await page.evaluate((p) => (window as unknown as W).__fake.emit("drag-over", { paths: [], position: p }), at);
    expect(await page.locator('.row[data-i="1"].drop-before').count()).toBe(1);
    await page.evaluate((p) => (window as unknown as W).__fake.emit("drag-drop", { paths: ["/elsewhere/new.flac", "/elsewhere/notes.txt"], position: p }), at);
    await page.waitForFunction((i) => (window as unknown as W).__quen.playlists.get(i).paths.length === 4, id);
    expect(await paths(page, id)).toEqual([list[0], "/elsewhere/new.flac", list[1], list[2]]);
    expect(await page.locator(".drop-before, .drop-after").count()).toBe(0);
    // Taken by the playlist, so nothing was opened.
    expect(JSON.stringify(await calls(page, "mpv_command"))).not.toContain("new.flac");
  });
});

describe("screen keys and the now-playing area", () => {
  it("goes back with Escape, but not while the player covers the screen", async () => {
    const { page } = await openMusic();
    await page.evaluate(() => (window as unknown as W).__quen.musicUi.openAlbum((window as unknown as W).__quen.music.lib.albums[0].key));
    await page.waitForSelector(".page-bar");
    await page.evaluate(() => (window as unknown as W).__probe.nav.openPlayer());
    await page.keyboard.press("Escape");
    await page.keyboard.press("Backspace");
    expect(await page.evaluate(() => (window as unknown as W).__quen.musicUi.stack.length)).toBe(1);
    await page.evaluate(() => (window as unknown as W).__probe.nav.closePlayer!());
    await page.locator(".page-bar").click({ position: { x: 400, y: 5 } });
    await page.keyboard.press("Escape");
    expect(await page.evaluate(() => (window as unknown as W).__quen.musicUi.stack.length)).toBe(0);
  });

  it("shows the side panel and the top strip, and closes the popover on an outside press but not from its menu", async () => {
    for (const width of [1280, 760]) {
      const { page, shot } = await openMusic({ width });
      await startQueue(page);
      await page.waitForSelector(".now");
      await shot(`music-side-panel-${width}`);
      await page.evaluate(() => (window as unknown as W).__quen.musicUi.setNowMode("top"));
      await page.waitForSelector(".strip");
      await shot(`music-top-strip-${width}`);
      await page.locator(".strip .chip").first().click();
      await page.waitForSelector(".popover .next-row");
      await shot(`music-popover-${width}`);
      // Choosing an item of a menu opened over the popover keeps it open.
      await page.evaluate(() => {
        const w = window as unknown as W & { __probe: { contextMenu: { open(e: unknown, items: unknown): void } } };
        const at = { clientX: 300, clientY: 400, preventDefault() {}, stopPropagation() {} };
        w.__probe.contextMenu.open(at, [{ label: "probe item", run: () => ((window as unknown as { __ran: boolean }).__ran = true) }]);
      });
      await page.getByText("probe item").click();
      await page.waitForFunction(() => (window as unknown as { __ran?: boolean }).__ran === true);
      expect(await page.locator(".popover").count()).toBe(1);
      await page.mouse.click(300, 600);
      await page.waitForFunction(() => !document.querySelector(".popover"));
    }
  });
});

describe("lyrics", () => {
  it("follows the playback line by line under the page's clock", async () => {
    const lrc = "[ti:Song]\n[00:01.00]first line\n[00:03.00]second line\n[00:05.50]third line\n";
    const { page, shot } = await openMusic({ bridge: bridge({ answers: { music_lyrics: { text: lrc, source: "lrc" } } }) });
    await page.clock.install();
    await startQueue(page, 2);
    await page.evaluate(() => (window as unknown as W).__quen.musicUi.showNow("lyrics"));
    await page.waitForSelector(".lyric");
    const current = () => page.evaluate(() => document.querySelector(".lyric.current")?.textContent ?? null);
    await page.evaluate(() => (window as unknown as W).__fake.emit("mpv-event", { type: "property-change", name: "time-pos", value: 0 }));
    await page.clock.runFor(500);
    expect(await current()).toBeNull();
    await page.clock.runFor(2600);
    expect(await current()).toBe("second line");
    // The current line is drawn as a line like the others.
    const heights = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>(".lyrics .lyric")].map((l) => l.offsetHeight),
    );
    expect(new Set(heights).size, JSON.stringify(heights)).toBe(1);
    await page.clock.runFor(2400);
    expect(await current()).toBe("third line");
    await shot("music-lyrics");
    await page.getByText("first line").click();
    const seeks = await calls(page, "mpv_command_async");
    expect(seeks.some((c) => JSON.stringify(c).includes("1.000"))).toBe(true);
  });

  it("shows the no-lyrics state when the lyrics cannot be read", async () => {
    const { page } = await openMusic({ bridge: bridge({ answers: { music_lyrics: { error: "unreadable" } } }) });
    await startQueue(page, 1);
    await page.evaluate(() => (window as unknown as W).__quen.musicUi.showNow("lyrics"));
    await page.waitForFunction(() => document.querySelector(".now")?.textContent?.includes("이 노래에는 가사가 없어요"));
  });
});
