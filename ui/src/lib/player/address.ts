// What an address is: its title, its kind, and whether it is an address at all.
import { t } from "../i18n/i18n.svelte";
import { displayName, isAbsolutePath, isLocalAddress, pathFlavour, withoutExt } from "../paths";

import { DIRECT_MEDIA_EXT, ONLINE_VIDEO_DOMAINS } from "../media/extensions";

export { kindFromUrl } from "../media/extensions";

const WEB_LIKE = /^[a-z]+:\/\//i;

export function titleFromUrl(address: string): string {
  if (WEB_LIKE.test(address) && !address.startsWith("file:")) {
    try {
      const url = new URL(address);
      const segments = url.pathname.split("/").filter(Boolean);
      const last = segments[segments.length - 1];
      if (last !== undefined) {
        try {
          return decodeURIComponent(last);
        } catch {
          return last;
        }
      }
      if (url.hostname) return url.hostname;
    } catch {
      // not a parsable address: read it as a path
    }
  }
  return withoutExt(displayName(address));
}

const ADDRESS_SCHEMES = /^(https?|rtmps?|rtsp|mms|udp|srt|ftp|file):\/\/\S+$/i;

export function looksLikeAddress(text: string): boolean {
  const s = text.trim();
  if (s === "" || /\s\s/.test(s)) return false;
  if (ADDRESS_SCHEMES.test(s)) return true;
  if (pathFlavour() === "posix") return isAbsolutePath(s, "posix");
  return /^[a-z]:[\\/]/i.test(s) || /^\\\\[^\\]+\\/.test(s);
}

const KBOX_LINK = /^kbox:\/\/channel\/[^\s/?#]+$/;

export function isKboxLink(text: string): boolean {
  return KBOX_LINK.test(text.trim());
}

const STREAM = /^(https?|rtmps?|rtsp|mms|mmsh|srt):\/\/\S+$/i;

export function isStreamAddress(text: string): boolean {
  const s = text.trim();
  return STREAM.test(s) || isKboxLink(s);
}

const YOUTUBE = /^https?:\/\/([^/?#]+\.)?(youtube\.com|youtu\.be)\//i;

export function needsResolving(address: string): boolean {
  return isKboxLink(address) || YOUTUBE.test(address);
}

export interface PlaybackError {
  title: string;
  detail: string;
}

const NOT_FOUND = /no such file|not found|cannot open file|failed to open/;
const NETWORK = /network|http|connection|refused|resolve|tls|ssl|403|404|5\d\d|time(?:d ?| )?out/;
const UNPLAYABLE = /unrecognized|format|codec|decod|demux|invalid data/;

export function describePlaybackError(error: string, address: string | null): PlaybackError {
  const local = address !== null && address !== undefined && isLocalAddress(address);
  const text = error.toLowerCase();
  if (local && NOT_FOUND.test(text))
    return { title: t("파일을 찾을 수 없어요"), detail: t("파일이 옮겨졌거나 지워졌는지 확인해 주세요.") };
  if (!local && NETWORK.test(text))
    return {
      title: t("연결할 수 없어요"),
      detail: t("인터넷 연결을 확인하거나 잠시 뒤 다시 시도해 주세요."),
    };
  if (UNPLAYABLE.test(text))
    return {
      title: t("이 파일은 재생할 수 없어요"),
      detail: t("지원하지 않는 형식이거나 파일이 손상됐을 수 있어요."),
    };
  return {
    title: t("재생하지 못했어요"),
    detail: local
      ? t("다른 파일을 열거나 다시 시도해 주세요.")
      : t("주소가 올바른지, 인터넷이 연결되어 있는지 확인해 주세요."),
  };
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

const DIRECT_MEDIA = new Set<string>(DIRECT_MEDIA_EXT);

function onOnlineVideoSite(host: string): boolean {
  return ONLINE_VIDEO_DOMAINS.some((domain) => host === domain || host.endsWith(`.${domain}`));
}

// A page of an online-video site (to be resolved) rather than a media address.
export function isOnlineVideo(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return false;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return false;
  const host = url.hostname.toLowerCase().replace(/\.$/, "");
  if (onOnlineVideoSite(host)) return true;
  const segments = url.pathname.split("/");
  let last = segments[segments.length - 1] ?? "";
  try {
    last = decodeURIComponent(last);
  } catch {
    // an undecodable part is read as it is
  }
  const dot = last.lastIndexOf(".");
  return dot < 0 || !DIRECT_MEDIA.has(last.slice(dot + 1).toLowerCase());
}

const YOUTUBE_MAIN = /^https?:\/\/([^/?#]+\.)?(youtube\.com|youtu\.be)(?:[:/?#]|$)/i;

export function isYoutubeAddress(address: string): boolean {
  return YOUTUBE_MAIN.test(address.trim());
}
