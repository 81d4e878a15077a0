// Timing inside the program's page through WebDriver: frame helpers, a scroll meter, the floor
// (a bare list in the same web view) and one run of a benchmark's body with them at hand.
import { waitFor } from "../../tests/e2e/lib/webdriver.mjs";

// The path of the library's song `i` under `folder`, in the page's fixture and in stored files.
export function songPath(i, folder) {
  const artist = "Artist " + Math.floor(i / 200);
  const album = "Album " + Math.floor(i / 12);
  return folder + "/" + artist + "/" + album + "/" + String((i % 12) + 1).padStart(2, "0") + " 노래 제목 " + i + ".flac";
}

// Search-as-you-type over the page's song fixture: a name growing, shrinking and another script.
export const SEARCH_KEYS = ["a", "ar", "art", "arti", "artis", "artist", "artist ", "artist 1", "artist 12", "artist 1", "artist", "ㄴ", "노", "노래", "노래 ", "노래 제", "노래 제목 1", "노래 제목 19", ""];
// A frame longer than this while typing is counted: three frames of a 60 Hz screen.
export const LONG_FRAME_MS = 50;

// The page's `window.__bench`: the shared helpers, and `extra` (object members as text) beside.
const helpers = (extra) => `
  const songPath = ${songPath};
  const frame = () => new Promise((done) => requestAnimationFrame(() => done(performance.now())));
  const idle = (ms) => new Promise((done) => setTimeout(done, ms));
  window.__bench = {
    frame, idle,
    // A chain of zero-delay timers until \`stop()\`, which gives the longest wait between two:
    // how long the page's main thread was held. A slow frame while it stays short is spent in
    // the web view's drawing, not in the page's code.
    beat() {
      let longest = 0, last = performance.now(), on = true;
      const tick = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (on) setTimeout(tick, 0);
      };
      setTimeout(tick, 0);
      return { stop: () => ((on = false), longest) };
    },
    // Waits for \`ready()\` and two more frames (the frame that drew it has then been shown):
    // the time since \`start\`.
    async shown(start, ready) {
      while (!ready()) await frame();
      await frame();
      return (await frame()) - start;
    },
    // The box that scrolls \`element\`: its nearest ancestor that scrolls vertically.
    scroller(element) {
      for (let box = element; box; box = box.parentElement) {
        const overflow = getComputedStyle(box).overflowY;
        if ((overflow === "auto" || overflow === "scroll") && box.scrollHeight > box.clientHeight) return box;
      }
      return document.scrollingElement;
    },
    // Scrolls a box by a step every frame for a while: frames a second and the longest frame.
    async scroll(box, ms, step) {
      box.scrollTop = 0;
      await frame();
      const start = await frame();
      let last = start, worst = 0, frames = 0;
      while (last - start < ms) {
        box.scrollTop = box.scrollTop + step >= box.scrollHeight - box.clientHeight ? 0 : box.scrollTop + step;
        const now = await frame();
        worst = Math.max(worst, now - last);
        last = now;
        frames++;
      }
      return { fps: (frames * 1000) / (last - start), worst, height: box.scrollHeight - box.clientHeight };
    },
    // The floor: the program's page set aside (not displayed, so it costs no style, layout or
    // paint) and a plain page of as many rows or tiles in its place, over the same window.
    // Given a selector, the program's page stays displayed and the plain page fills that box.
    floor(kind, count, inside) {
      const app = document.getElementById("app");
      const host = inside ? document.querySelector(inside) : document.body;
      if (!inside) app.style.display = "none";
      const box = document.createElement("div");
      box.style.cssText = "position:" + (inside ? "absolute;z-index:100" : "fixed") + ";inset:0;overflow-y:auto;background:#14161b;color:#fff;font:14px sans-serif";
      const list = document.createElement("div");
      if (kind === "tiles")
        list.style.cssText = "display:grid;grid-template-columns:repeat(auto-fill,minmax(168px,1fr));gap:28px 22px;padding:24px 28px";
      for (let i = 0; i < count; i++) {
        const item = document.createElement("div");
        if (kind === "tiles") {
          const art = document.createElement("div");
          art.style.cssText = "aspect-ratio:1;border-radius:12px;background:hsl(" + ((i * 37) % 360) + " 40% 40%)";
          const name = document.createElement("div");
          name.style.cssText = "padding-top:8px;font-weight:600;white-space:nowrap;overflow:hidden;text-overflow:ellipsis";
          name.textContent = "Album " + i;
          const sub = document.createElement("div");
          sub.style.cssText = "font-size:12.5px;opacity:.6";
          sub.textContent = "Artist " + (i % 97) + " · 2024";
          item.append(art, name, sub);
        } else {
          item.style.cssText = "height:56px;padding:0 16px;line-height:56px";
          item.textContent = "Row " + i + " · Artist " + (i % 97);
        }
        list.append(item);
      }
      box.append(list);
      host.append(box);
      return { box, done: () => { box.remove(); app.style.display = ""; } };
    },
    // Types \`keys\` into a search field one value at a time: from each to its first and second
    // frame and to the frame after the one that drew its answer (the list marks the query it
    // answers on \`marked\`, which may trail the typed one; a build whose list marks no query
    // counts its second frame as the answer's), the longest frame, and the frames over \`longMs\`.
    async typeKeys(input, keys, marked, longMs) {
      const answers = (key) => {
        const box = document.querySelector(marked);
        return !box || box.dataset.query === key.trim();
      };
      const first = [], second = [], shown = [], long = [];
      let worst = 0, last = await frame(), typing = true;
      (async () => {
        while (typing) {
          const now = await frame();
          if (now - last > longMs) long.push(Math.round(now - last));
          worst = Math.max(worst, now - last);
          last = now;
        }
      })();
      for (const key of keys) {
        const start = performance.now();
        input.value = key;
        input.dispatchEvent(new Event("input", { bubbles: true }));
        first.push((await frame()) - start);
        second.push((await frame()) - start);
        while (!answers(key)) await frame();
        shown.push((await frame()) - start);
        await idle(60);
      }
      typing = false;
      return { first, second, shown, worst, long };
    },
    // A library of \`count\` songs under \`folder\`, as the music store holds them.
    songs(count, folder) {
      const songs = [];
      for (let i = 0; i < count; i++) {
        const artist = "Artist " + Math.floor(i / 200);
        const album = "Album " + Math.floor(i / 12);
        songs.push({
          path: songPath(i, folder),
          title: "노래 제목 " + i, artist, album, albumArtist: artist, track: (i % 12) + 1, disc: 0,
          year: 2000 + (i % 25), genre: "K-Pop", duration: 215.5 + (i % 60), size: 30000000 + i,
          modified: 1700000000000 + i, added: 1700000100000 + i,
          art: i % 3 ? (i * 7919).toString(16).padStart(16, "0") : null, lyrics: false,
        });
      }
      return songs;
    },
    ${extra}
  };
  return true;`;

// Installs the helpers in the page.
export const installBench = (session, extra = "") => session.execute(helpers(extra));

// One run in the page: `body` is an async function's text that returns the figures.
export const inPage = (session, body, ...args) =>
  session.executeAsync(
    `const done = arguments[arguments.length - 1];
     (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then(done, (e) => done({ error: String(e && e.stack || e) }));`,
    ...args,
  );

export async function checked(promise, what) {
  const answer = await promise;
  if (answer && answer.error) throw new Error(`${what}: ${answer.error}`);
  return answer;
}

// One run of `what` in the page with its helpers at hand: `b` the benchmark's, `q` the program's.
export const pageRun = (session, what, body, ...args) =>
  checked(inPage(session, `const b = window.__bench; const q = window.__quen; ${body}`, ...args), what);

// The page's later features loaded, the helpers installed and the music screen shown with its
// library ready.
export async function onMusicScreen(session, extra = "") {
  await waitFor(() => session.execute("return !!(window.__quen && window.__quen.music && window.__quen.musicUi)"), {
    timeout: 60000,
    what: "the page's later features",
  });
  await installBench(session, extra);
  await session.execute("window.__quen.nav.go('music'); return true");
  await waitFor(() => session.execute("const m = window.__quen.music; return m.status === 'ready' && !m.scanning"), {
    timeout: 60000,
    what: "the music library",
  });
}
