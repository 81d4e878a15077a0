// The page's one path logic. The shell says which flavour of paths it hands the page
// (`window.__QUEN__.paths`); "posix" when it says nothing.

export type PathFlavour = "posix" | "win";

export function pathFlavour(): PathFlavour {
  if (typeof window === "undefined") return "posix";
  const said = (window.__QUEN__ as { paths?: unknown } | undefined)?.paths;
  return said === "win" ? "win" : "posix";
}

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;
const LONG_SCHEME = /^[a-z][a-z0-9+.-]+:\/\//i;
const FILE = /^file:/i;

// A network address: a scheme of at least two characters and "://", not "file:".
export function isNetworkAddress(text: string): boolean {
  return LONG_SCHEME.test(text) && !FILE.test(text);
}

export function hasScheme(text: string): boolean {
  return SCHEME.test(text);
}

// A local address: a "file:" address, or one without a scheme of two or more characters.
export function isLocalAddress(address: string | null | undefined): boolean {
  if (!address) return false;
  return FILE.test(address) || !LONG_SCHEME.test(address);
}

function decode(text: string): string | null {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// The path of a "file:" address, or the text itself. A path that is not UTF-8 has no text of
// its own: the backend hands it over as a "file:" address, which stays as it is.
export function fileUrlToPath(address: string, flavour: PathFlavour = pathFlavour()): string {
  if (!FILE.test(address)) return address;
  const rest = decode(address.replace(/^file:\/*/i, ""));
  if (rest === null) return address;
  return flavour === "win" ? rest.replaceAll("/", "\\") : `/${rest}`;
}

// The bytes of a text whose percent escapes each stand for one byte.
function percentBytes(text: string): number[] {
  const encoder = new TextEncoder();
  const bytes: number[] = [];
  for (const part of text.split(/(%[0-9a-f]{2})/i)) {
    if (/^%[0-9a-f]{2}$/i.test(part)) bytes.push(parseInt(part.slice(1), 16));
    else bytes.push(...encoder.encode(part));
  }
  return bytes;
}

// Percent escapes read as a name: UTF-8, else (a name from an old Korean or Western archive)
// EUC-KR when every byte reads as that, else Windows-1252, which gives every byte a character.
// The backend reads names the same way.
function decodeLeniently(text: string): string {
  const bytes = new Uint8Array(percentBytes(text));
  for (const label of ["utf-8", "euc-kr"]) {
    try {
      return new TextDecoder(label, { fatal: true }).decode(bytes);
    } catch {
      // not this encoding: try the next
    }
  }
  return new TextDecoder("windows-1252").decode(bytes);
}

// The bytes a local path or "file:" address names, one character a byte: a plain folder and
// the address of a name inside it that is not UTF-8 compare by it.
export function byteKey(address: string): string {
  const bytes = FILE.test(address)
    ? percentBytes(address.replace(/^file:\/\//i, ""))
    : [...new TextEncoder().encode(address)];
  let key = "";
  for (const byte of bytes) key += String.fromCharCode(byte);
  return key;
}

// A name for the screen: the last segment of a path, or of a "file:" address read leniently.
export function displayName(address: string, flavour: PathFlavour = pathFlavour()): string {
  if (!FILE.test(address)) return lastSegment(address, flavour);
  const path = fileUrlToPath(address, flavour);
  return path !== address ? lastSegment(path, flavour) : decodeLeniently(lastSegment(address, "posix"));
}

const isSeparator = (c: string, flavour: PathFlavour) => c === "/" || (flavour === "win" && c === "\\");

function lastSeparator(text: string, flavour: PathFlavour): number {
  for (let i = text.length - 1; i >= 0; i--) if (isSeparator(text[i] ?? "", flavour)) return i;
  return -1;
}

// The text after the last separator.
export function lastSegment(path: string, flavour: PathFlavour = pathFlavour()): string {
  return path.slice(lastSeparator(path, flavour) + 1);
}

// The last non-empty part between separators, else the text itself; of a "file:" address, the
// part as the screen shows it.
export function baseName(path: string, flavour: PathFlavour = pathFlavour()): string {
  const parts = path.split(flavour === "win" ? /[/\\]/ : /\//).filter(Boolean);
  const last = parts[parts.length - 1] ?? path;
  return FILE.test(path) && parts.length > 1 ? decodeLeniently(last) : last;
}

// The lower-cased extension of the last segment, when its dot is not the segment's first character.
export function extOf(path: string, flavour: PathFlavour = pathFlavour()): string {
  const name = lastSegment(path, flavour);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function withoutExt(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function isAbsolutePath(text: string, flavour: PathFlavour = pathFlavour()): boolean {
  if (flavour === "posix") return text.startsWith("/");
  return /^[a-z]:[\\/]/i.test(text) || /^\\\\[^\\]+\\/.test(text);
}

export function folderOf(address: string | null | undefined, flavour: PathFlavour = pathFlavour()): string | null {
  if (!address) return null;
  let path = address;
  if (FILE.test(address)) {
    path = fileUrlToPath(address, flavour);
    // Still an address (a name that is not UTF-8): its folder is a path when it can be one.
    if (path === address) {
      const folder = address.replace(/\/[^/]*$/, "");
      return /^file:\/*$/i.test(folder) ? fileUrlToPath("file:///", flavour) : fileUrlToPath(folder, flavour);
    }
  } else if (hasScheme(address)) return null;
  const at = lastSeparator(path, flavour);
  if (at < 0) return null;
  if (flavour === "posix") return at === 0 ? "/" : path.slice(0, at);
  let folder = path.slice(0, at);
  if (/^[a-z]:$/i.test(folder)) folder += "\\";
  return folder === "" ? null : folder;
}

// The key two addresses of one file share.
export function pathKey(address: string, flavour: PathFlavour = pathFlavour()): string {
  const path = FILE.test(address) ? fileUrlToPath(address, flavour) : address;
  return flavour === "win" ? path.replaceAll("/", "\\").toLowerCase() : path;
}
