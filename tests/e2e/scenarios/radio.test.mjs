// Radio, live TV and the replay catalogue through the page's bridge, with loopback stand-ins
// for the KBOX partner and the Radio Browser directory.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { createServer } from "node:http";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Quen } from "../lib/quen.mjs";

const KEY = "e2e-default-key-7f3a9c2b5d1e8f4a6c0b9d2e7f1a";
const BOM = "\uFEFF";

// A loopback server answering from a table of paths; every request is recorded.
async function stand_in(routes) {
  const seen = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    seen.push({ path: url.pathname, search: url.search, headers: req.headers });
    const route = routes[url.pathname] ?? routes[`${url.pathname}${url.search}`];
    const answer = typeof route === "function" ? route(url) : route;
    if (!answer) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(answer.status ?? 200, {
      "content-type": "application/json; charset=utf-8",
      ...(answer.headers ?? {}),
    });
    res.end(answer.body ?? "");
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    seen,
    origin: `http://127.0.0.1:${server.address().port}`,
    hits: (path) => seen.filter((s) => s.path === path).length,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const home = mkdtempSync(join(tmpdir(), "quen-e2e-radio-home-"));
let kboxUp = false;
let kbox, directory, elsewhere;

before(async () => {
  elsewhere = await stand_in({
    "/episodes": { body: JSON.stringify({ episodes: [{ title: "E1", videoId: "ep1" }] }) },
  });
  directory = await stand_in({
    "/json/stations/search": (url) => ({
      body: JSON.stringify(
        url.searchParams.get("countrycode") === "KR" && !url.searchParams.get("name")
          ? [
              { stationuuid: "rb-1", name: "Browser One", url_resolved: "https://rb/1" },
              { stationuuid: "rb-2", name: "Browser Two", url: "https://rb/2" },
            ]
          : [
              { stationuuid: "rb-3", name: "kbs cool-fm!", url: "https://rb/3" },
              { stationuuid: "rb-4", name: "KBS World", url: "https://rb/4" },
            ],
      ),
    }),
  });
  const channels = (kind) =>
    kind === "tv"
      ? [
          { id: "t1", name: "News", no: 3, stream: { resolveUrl: "" } },
          { id: "t2", name: "Drama", stream: { url: "https://tv/2.m3u8" } },
          { id: "t3", name: "Music", no: 7, stream: { type: "youtube", videoId: "abc" } },
        ]
      : [
          { id: "r1", name: "KBS Cool FM", freq: "89.1 MHz", stream: { url: "https://k/1" } },
          { id: "r2", name: "MBC FM4U", stream: { resolveUrl: "" } },
        ];
  kbox = await stand_in({
    "/api/partner/v1/channels": (url) =>
      kboxUp
        ? { body: JSON.stringify({ channels: channels(url.searchParams.get("kind")) }) }
        : { status: 503 },
    "/api/partner/v1/channels/t1/stream": {
      body: JSON.stringify({ url: " https://stream/t1.m3u8 ", expiresIn: 600 }),
    },
    "/api/partner/v1/films": {
      body: `${BOM}${BOM}${JSON.stringify({
        shows: [{ id: "s1", name: "Show", kind: "drama", episodes: 2 }],
        films: [{ title: "Film", videoId: "film1", year: 2020 }],
      })}`,
    },
    "/api/partner/v1/films/shows/s1": {
      status: 302,
      headers: { location: `${elsewhere.origin}/episodes` },
    },
  });
});

after(async () => {
  await Promise.all([kbox?.close(), directory?.close(), elsewhere?.close()]);
  rmSync(home, { recursive: true, force: true });
});

function environment(origin) {
  return {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_STATE_HOME: join(home, ".local", "state"),
    QUEN_DATA_DIR: join(home, "data"),
    QUEN_KBOX_ORIGIN: origin,
    QUEN_KBOX_DEFAULT_KEY: KEY,
    QUEN_RADIO_BROWSER: `${directory.origin}/json`,
  };
}

async function started(origin) {
  const quen = await Quen.start({ env: environment(origin) });
  await quen.loaded();
  const language = await quen.invoke("settings_set", { patch: { language: "en" } });
  assert.ok(language.ok, JSON.stringify(language));
  return quen;
}

function filesUnder(dir) {
  const files = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const info = statSync(path, { throwIfNoEntry: false });
    if (info?.isDirectory()) files.push(...filesUnder(path));
    else if (info?.isFile()) files.push(path);
  }
  return files;
}

test("radio, live TV and the replay catalogue against the partner's stand-in", async () => {
  const quen = await started(kbox.origin);
  try {
    const fallback = await quen.invoke("radio_stations");
    assert.deepEqual(
      fallback.ok?.map((s) => [s.name, s.source]),
      [
        ["Browser One", "radio-browser"],
        ["Browser Two", "radio-browser"],
      ],
      JSON.stringify(fallback),
    );
    const asked = directory.seen.find((s) => s.path === "/json/stations/search");
    assert.equal(asked.search, "?countrycode=KR&hidebroken=true&order=clickcount&reverse=true&limit=80");

    kboxUp = true;
    const stations = await quen.invoke("radio_stations");
    assert.deepEqual(stations.ok, [
      { id: "r1", name: "KBS Cool FM", streamUrl: "https://k/1", source: "kbox", frequency: "89.1" },
      { id: "r2", name: "MBC FM4U", streamUrl: "kbox://channel/r2", source: "kbox" },
    ]);

    const found = await quen.invoke("radio_search", { query: " kbs " });
    assert.deepEqual(
      found.ok?.map((s) => s.name),
      ["KBS Cool FM", "KBS World"],
      JSON.stringify(found),
    );

    const live = await quen.invoke("live_channels");
    assert.deepEqual(
      live.ok?.map((c) => [c.id, c.number, c.streamUrl]),
      [
        ["t1", 3, "kbox://channel/t1"],
        ["t2", 8, "https://tv/2.m3u8"],
        ["t3", 7, "https://www.youtube.com/watch?v=abc"],
      ],
      JSON.stringify(live),
    );

    for (let i = 0; i < 2; i++) {
      assert.deepEqual(await quen.invoke("kbox_resolve", { url: "kbox://channel/t1" }), {
        ok: "https://stream/t1.m3u8",
      });
    }
    assert.equal(kbox.hits("/api/partner/v1/channels/t1/stream"), 1);

    const replay = await quen.invoke("kbox_replay");
    assert.deepEqual(replay.ok, {
      shows: [{ id: "s1", name: "Show", kind: "drama", episodes: 2 }],
      films: [
        { title: "Film", url: "https://www.youtube.com/watch?v=film1", duration: 0, year: 2020, no: 1 },
      ],
    });

    const episodes = await quen.invoke("kbox_show_episodes", { id: "s1" });
    assert.deepEqual(episodes.ok?.map((e) => e.title), ["E1"], JSON.stringify(episodes));
    assert.equal(elsewhere.seen.length, 1);
    assert.equal(elsewhere.seen[0].headers["x-api-key"], undefined);
    assert.ok(kbox.seen.every((s) => s.headers["x-api-key"] === KEY));
  } finally {
    await quen.close();
  }
});

test("without a partner origin the radio list still comes from Radio Browser", async () => {
  const before = kbox.seen.length;
  const quen = await started("");
  try {
    assert.deepEqual(await quen.invoke("live_channels"), { error: "Can't connect to KBOX" });
    const stations = await quen.invoke("radio_stations");
    assert.deepEqual(
      stations.ok?.map((s) => s.source),
      ["radio-browser", "radio-browser"],
      JSON.stringify(stations),
    );
    assert.equal(kbox.seen.length, before);
  } finally {
    await quen.close();
  }
  const holding = filesUnder(home).filter((file) => readFileSync(file).includes(KEY));
  assert.deepEqual(holding, [], "no file under the home folder holds the default key");
});
