// Playlist files: M3U/M3U8, PLS and AIMPPL read into paths resolved against the file's folder,
// and M3U8 text built for export. Paths follow the shell's flavour: "posix" here, "win" kept
// for the Windows rules.
import { isMusicListFile } from "../media/extensions";
import { pathFlavour, withoutExt, type PathFlavour } from "../paths";
import type { Song } from "./library";

export interface ParsedPlaylist {
  name: string | null;
  paths: string[];
  // Entries past the limit were left unread.
  cut: boolean;
}

interface ParsedEntries {
  name: string | null;
  entries: string[];
  cut: boolean;
}

const WEB = /^[a-z][a-z0-9+.-]+:\/\//i;
const FILE_URL = /^file:/i;

// The trimmed non-empty lines, read one at a time: a reader that stops early leaves the rest
// of a huge file unsplit.
function* lines(text: string): Generator<string> {
  let at = text.startsWith("\uFEFF") ? 1 : 0;
  const ends = /\r\n|\r|\n/g;
  while (at <= text.length) {
    ends.lastIndex = at;
    const end = ends.exec(text);
    const line = text.slice(at, end ? end.index : text.length).trim();
    if (line) yield line;
    if (!end) return;
    at = end.index + end[0].length;
  }
}

function folderOfFile(file: string, flavour: PathFlavour): string {
  const at = flavour === "win" ? Math.max(file.lastIndexOf("\\"), file.lastIndexOf("/")) : file.lastIndexOf("/");
  return at < 0 ? "" : file.slice(0, at) || "/";
}

// ---- Windows rules ----

function winRoot(path: string): { root: string; rest: string } {
  const unc = path.match(/^\\\\([^\\]+)\\([^\\]+)(.*)$/);
  if (unc) return { root: `\\\\${unc[1]}\\${unc[2]}`, rest: unc[3] ?? "" };
  const drive = path.match(/^([a-zA-Z]:)(.*)$/);
  if (drive) return { root: drive[1]!, rest: drive[2] ?? "" };
  return { root: "", rest: path };
}

export function normalizeWin(path: string): string {
  const { root, rest } = winRoot(path.replaceAll("/", "\\"));
  const parts: string[] = [];
  for (const seg of rest.split("\\")) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") parts.pop();
    else parts.push(seg);
  }
  if (root.startsWith("\\\\")) return parts.length ? `${root}\\${parts.join("\\")}` : root;
  if (root) return `${root}\\${parts.join("\\")}`;
  return parts.join("\\");
}

const winAbsolute = (p: string) => /^[a-zA-Z]:[\\/]/.test(p) || /^[\\/]{2}/.test(p);

function winFromUrl(url: string): string | null {
  const rest = url.replace(FILE_URL, "");
  let host = "";
  let path = rest;
  if (rest.startsWith("//")) {
    const slash = rest.indexOf("/", 2);
    host = slash < 0 ? rest.slice(2) : rest.slice(2, slash);
    path = slash < 0 ? "" : rest.slice(slash);
  }
  try {
    path = decodeURIComponent(path);
  } catch {
    return null;
  }
  if (host && host.toLowerCase() !== "localhost") return `\\\\${host}${path.replaceAll("/", "\\")}`;
  return path.replace(/^\/(?=[a-zA-Z]:)/, "");
}

function resolveWin(entry: string, folder: string): string | null {
  let path: string | null = entry;
  if (FILE_URL.test(entry)) path = winFromUrl(entry);
  else if (WEB.test(entry)) return null;
  if (path === null || path === "") return null;
  if (/^[\\/](?![\\/])/.test(path)) path = folder.slice(0, 2) + path;
  else if (!winAbsolute(path)) path = `${folder}\\${path}`;
  return normalizeWin(path);
}

// ---- posix rules ----

export function normalizePosix(path: string): string {
  const parts: string[] = [];
  for (const seg of path.split("/")) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") parts.pop();
    else parts.push(seg);
  }
  return `/${parts.join("/")}`;
}

function posixFromUrl(url: string): string | null {
  const rest = url.replace(FILE_URL, "");
  let path = rest;
  if (rest.startsWith("//")) {
    const slash = rest.indexOf("/", 2);
    const host = slash < 0 ? rest.slice(2) : rest.slice(2, slash);
    if (host !== "" && host.toLowerCase() !== "localhost") return null;
    path = slash < 0 ? "/" : rest.slice(slash);
  }
  try {
    return decodeURIComponent(path);
  } catch {
    return null;
  }
}

const DRIVE_OR_UNC = /^(?:[a-zA-Z]:[\\/]|\\\\)/;

function resolvePosix(entry: string, folder: string): string | null {
  let path: string | null = entry;
  if (FILE_URL.test(entry)) path = posixFromUrl(entry);
  else if (WEB.test(entry)) return null;
  if (path === null || path === "") return null;
  // Left as written; such a path never exists here and falls out at the existence check.
  if (DRIVE_OR_UNC.test(path)) return path;
  if (!path.startsWith("/") && path.includes("\\") && !path.includes("/")) path = path.replaceAll("\\", "/");
  if (!path.startsWith("/")) path = `${folder}/${path}`;
  return normalizePosix(path);
}

export function resolveEntry(entry: string, playlistFile: string, flavour: PathFlavour = pathFlavour()): string | null {
  const folder = folderOfFile(playlistFile, flavour);
  return flavour === "win" ? resolveWin(entry, folder) : resolvePosix(entry, folder);
}

// ---- formats ----

function parseM3u(text: string, limit: number): ParsedEntries {
  let name: string | null = null;
  const entries: string[] = [];
  for (const line of lines(text)) {
    if (line.startsWith("#")) {
      const m: RegExpMatchArray | null = name === null ? line.match(/^#PLAYLIST:\s*(.+)$/i) : null;
      if (m) name = m[1]!.trim();
      continue;
    }
    if (entries.length === limit) return { name, entries, cut: true };
    entries.push(line);
  }
  return { name, entries, cut: false };
}

function parsePls(text: string, limit: number): ParsedEntries {
  const entries: string[] = [];
  for (const line of lines(text)) {
    const m = line.match(/^file\d+\s*=\s*(.*)$/i);
    if (!m || !m[1]) continue;
    if (entries.length === limit) return { name: null, entries, cut: true };
    entries.push(m[1]);
  }
  return { name: null, entries, cut: false };
}

function parseAimppl(text: string, limit: number): ParsedEntries {
  let section = "";
  let name: string | null = null;
  const entries: string[] = [];
  for (const line of lines(text)) {
    const head = line.match(/^#-{3,}\s*([A-Za-z]+)\s*-{3,}#?$/);
    if (head) {
      section = head[1]!.toUpperCase();
      continue;
    }
    if (section === "SUMMARY") {
      const m: RegExpMatchArray | null = name === null ? line.match(/^name=(.*)$/i) : null;
      if (m) name = m[1]!.trim() || null;
    } else if (section === "CONTENT" && !line.startsWith("-") && !line.startsWith("#")) {
      const entry = line.split("|")[0]!.trim();
      if (!entry) continue;
      if (entries.length === limit) return { name, entries, cut: true };
      entries.push(entry);
    }
  }
  return { name, entries, cut: false };
}

export function playlistExt(file: string): string {
  const m = file.match(/\.([A-Za-z0-9]+)$/);
  return m ? m[1]!.toLowerCase() : "";
}

// Reads at most `limit` entries; the result says when more were left unread.
export function parsePlaylist(
  text: string,
  file: string,
  flavour: PathFlavour = pathFlavour(),
  limit = Number.POSITIVE_INFINITY,
): ParsedPlaylist {
  const ext = playlistExt(file);
  const parse = ext === "pls" ? parsePls : ext === "aimppl" || ext === "aimppl4" ? parseAimppl : parseM3u;
  const parsed = parse(text, limit);
  const paths = parsed.entries
    .map((e) => resolveEntry(e, file, flavour))
    .filter((p): p is string => p !== null);
  return { name: parsed.name, paths, cut: parsed.cut };
}

// The file name without a playlist extension.
export function playlistBaseName(file: string, flavour: PathFlavour = pathFlavour()): string {
  const at = flavour === "win" ? Math.max(file.lastIndexOf("\\"), file.lastIndexOf("/")) : file.lastIndexOf("/");
  const name = file.slice(at + 1);
  return isMusicListFile(name) ? withoutExt(name) : name;
}

// ---- export ----

function relativeWin(song: string, folder: string): string | null {
  const a = winRoot(normalizeWin(song));
  const b = winRoot(normalizeWin(folder));
  if (!a.root || !b.root) return null;
  if (a.root.startsWith("\\\\") !== b.root.startsWith("\\\\")) return null;
  if (a.root.toLowerCase() !== b.root.toLowerCase()) return null;
  const s = a.rest.split("\\").filter(Boolean);
  const f = b.rest.split("\\").filter(Boolean);
  let common = 0;
  while (common < f.length && common < s.length - 1 && s[common]!.toLowerCase() === f[common]!.toLowerCase()) common++;
  return [...f.slice(common).map(() => ".."), ...s.slice(common)].join("\\");
}

function relativePosix(song: string, folder: string): string | null {
  if (!song.startsWith("/") || !folder.startsWith("/")) return null;
  const s = normalizePosix(song).split("/").filter(Boolean);
  const f = normalizePosix(folder).split("/").filter(Boolean);
  let common = 0;
  while (common < f.length && common < s.length - 1 && s[common] === f[common]) common++;
  return [...f.slice(common).map(() => ".."), ...s.slice(common)].join("/");
}

export function relativePath(song: string, playlistFile: string, flavour: PathFlavour = pathFlavour()): string {
  const folder = folderOfFile(playlistFile, flavour);
  return (flavour === "win" ? relativeWin(song, folder) : relativePosix(song, folder)) ?? song;
}

const oneLine = (text: string) => text.replace(/[\r\n]+/g, " ");

export function buildM3u8(name: string, songs: readonly Song[], file: string, flavour: PathFlavour = pathFlavour()): string {
  const out = ["#EXTM3U", `#PLAYLIST:${oneLine(name)}`];
  for (const song of songs) {
    const seconds = song.duration > 0 ? Math.round(song.duration) : -1;
    const who = [song.artist || song.albumArtist, song.title].filter(Boolean).join(" - ");
    out.push(`#EXTINF:${seconds},${oneLine(who)}`, relativePath(song.path, file, flavour));
  }
  return `${out.join("\r\n")}\r\n`;
}

export function safeFileName(name: string): string {
  const cleaned = name
    .replace(/[<>:"/\\|?*\u0000-\u001f]/g, " ")
    .replace(/\s+/g, " ")
    .trim()
    .replace(/[. ]+$/, "");
  return cleaned || "playlist";
}
