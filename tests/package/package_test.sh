#!/usr/bin/env bash
# The package as the self-update hands it to the installer: built by scripts/package, its
# control fields and files listed, extracted, its desktop entry validated and its executable
# started under Xvfb on a private session bus until its window shows.
#   package_test.sh --build-dir DIR --out DIR --version X.Y.Z [--prebuilt]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
trap 'echo "package test: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
prebuilt=()
while (($#)); do
  case $1 in
    --prebuilt) prebuilt=(--prebuilt); shift ;;
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) echo "usage: package_test.sh --build-dir DIR --out DIR --version X.Y.Z" >&2; exit 2 ;;
  esac
done

readonly start_deadline_s=180
readonly min_installer=$(grep -oE "kMinInstaller = [0-9']+" "$root/src/net/update.hpp" |
  tr -dc 0-9) # what the self-update accepts

work=$(mktemp -d)
children=()
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package test: $*" >&2
  exit 1
}

# As a normal user runs it: without the administrator's folders on PATH.
user_path=$(tr ':' '\n' <<<"$PATH" | grep -vE '^/(usr/)?(local/)?sbin/?$' | paste -sd:)
package() {
  PATH=$user_path bash "$root/scripts/package" --no-setup "${prebuilt[@]}" --build-dir "$build" \
    --out "$1" --jobs "${QUEN_PACKAGE_JOBS:-2}" | tail -n1
}
started=$SECONDS
deb=$(package "$out")
echo "package test: built $deb in $((SECONDS - started)) s"
[[ $deb == "$out/quen_${version}_amd64.deb" ]] || fail "unexpected package name $deb"
# One build makes one package, whenever it is packaged.
again=$(package "$work/again")
cmp "$deb" "$again" || fail "two packagings of one build differ"

# Control fields.
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == quen ]] || fail "Package is $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version is $(field Version), not $version"
[[ $(field Architecture) == amd64 ]] || fail "Architecture is $(field Architecture)"
depends=$(field Depends)
# The system's image decoder and XML reader, which Debian's security fixes reach, and the CA
# bundle without which no https request passes.
for package in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl3-gnutls libmpv2 libzip4 \
  libturbojpeg0 libpugixml1v5 ca-certificates; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done
[[ $(field Maintainer) == "Quen Player <quen@tarnwick.net>" ]] || fail "Maintainer is $(field Maintainer)"
# Online video needs yt-dlp, which the package does not pull in.
grep -Eq "(^|, )yt-dlp( |,|$)" <<<"$(field Suggests)" || fail "Suggests lacks yt-dlp: $(field Suggests)"
# SVG logos are drawn by gdk-pixbuf's SVG loader.
grep -Eq "(^|, )librsvg2-common( |,|$)" <<<"$(field Recommends)" ||
  fail "Recommends lacks librsvg2-common: $(field Recommends)"

# What the self-update checks before it hands the file over.
[[ $(head -c 8 "$deb" | od -An -c | tr -d ' ') == '!<arch>\n' ]] || fail "not an ar archive"
[[ -n $min_installer ]] || fail "no kMinInstaller in src/net/update.hpp"
(($(stat -c %s "$deb") >= min_installer)) || fail "smaller than the self-update accepts"
members=$(ar t "$deb" | tr '\n' ' ')
[[ $members == "debian-binary control.tar.xz data.tar.xz " ]] || fail "not compressed with xz: $members"
echo "package test: $(stat -c %s "$deb") bytes"

# The files, as listed and as extracted.
listed=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
entry=usr/share/applications/net.tarnwick.quen.desktop
metainfo=usr/share/metainfo/net.tarnwick.quen.metainfo.xml
for file in usr/bin/quen usr/lib/quen/quen-ytdl-check "$entry" "$metainfo" usr/share/icons/hicolor/256x256/apps/net.tarnwick.quen.png \
  usr/share/quen/partner.json usr/share/quen/licenses/THIRD-PARTY-NOTICES.txt \
  usr/share/doc/quen/copyright usr/share/doc/quen/changelog.gz usr/share/man/man1/quen.1.gz; do
  grep -qxF "./$file" <<<"$listed" || fail "the package lacks /$file"
done
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/$entry" || fail "the desktop entry does not validate"
grep -qx 'Exec=quen %U' "$work/root/$entry" || fail "the entry does not start quen"
# What menus and software centres list and search, in each language the entry speaks.
for lang in "" ko en ja zh; do
  for key in GenericName Keywords; do
    pattern="^$key="
    [[ -z $lang ]] || pattern="^$key\\[$lang\\]="
    grep -Eq "$pattern.+" "$work/root/$entry" || fail "the entry lacks $key${lang:+[$lang]}"
  done
done
icon=$(sed -n 's/^Icon=//p' "$work/root/$entry")
# The icon at the hicolor theme's usual sizes, each a picture of its size, and the scalable one.
for size in 16 22 24 32 48 64 128 256 512; do
  png=usr/share/icons/hicolor/${size}x$size/apps/$icon.png
  grep -qxF "./$png" <<<"$listed" || fail "the package lacks /$png"
  drawn=$(identify -format '%m %w %h' "$work/root/$png" 2>&1)
  [[ $drawn == "PNG $size $size" ]] || fail "/$png is $drawn"
done
svg=usr/share/icons/hicolor/scalable/apps/$icon.svg
grep -qxF "./$svg" <<<"$listed" || fail "the package lacks /$svg"
[[ $(rsvg-convert --width 48 --height 48 "$work/root/$svg" | identify -format '%m %w %h' - 2>&1) == "PNG 48 48" ]] ||
  fail "/$svg does not draw"
[[ -x $work/root/usr/bin/quen ]] || fail "the executable is not executable"
# libcurl and its TLS stack are opened at the first network request, libzip (with libcrypto)
# at the first unpacking, not at start.
needed=$(readelf -d "$work/root/usr/bin/quen" | grep NEEDED)
[[ $needed != *libcurl* ]] || fail "the executable links libcurl"
[[ $needed != *libzip* ]] || fail "the executable links libzip"
# The system's copies, not private ones built into the executable.
for library in libturbojpeg.so.0 libpugixml.so.1; do
  [[ $needed == *"[$library]"* ]] || fail "the executable does not link $library"
done
# The protections of every Debian package (the program parses outside files in process):
# RELRO, BIND_NOW and PIE in every build; the stack protector and fortified functions in a
# build made with all of them (not the sanitizer builds, which keep their own).
hardened=$(sed -n 's/^QUEN_HARDENED:INTERNAL=//p' "$build/CMakeCache.txt")
exe=$work/root/usr/bin/quen
dynamic=$(readelf -d "$exe")
grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "the executable is not linked with -z now"
grep -Eq 'FLAGS_1.*PIE' <<<"$dynamic" || fail "the executable is not position independent"
readelf -lW "$exe" | grep -q GNU_RELRO || fail "the executable has no RELRO segment"
if [[ $hardened == ON ]]; then
  symbols=$(readelf --dyn-syms -W "$exe")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "the executable has no stack protector"
  grep -Eq '__[a-z]+_chk(@|$| )' <<<"$symbols" || fail "the executable calls no fortified function"
else
  echo "package test: a checking build; its stack protector and fortification not checked"
fi
# The software centres' record: valid, launched by the package's entry, its summary translated.
appstreamcli validate --no-net "$work/root/$metainfo" || fail "the AppStream record does not validate"
grep -qF "<launchable type=\"desktop-id\">${entry##*/}</launchable>" "$work/root/$metainfo" ||
  fail "the AppStream record does not name the desktop entry"
for locale in ko ja zh; do
  grep -qF "<summary xml:lang=\"$locale\">" "$work/root/$metainfo" || fail "no $locale summary"
done
copyright=$work/root/usr/share/doc/quen/copyright
[[ $(head -n1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "the copyright file is not machine-readable: $(head -n1 "$copyright")"
# Debian's own reader of the format, strict: every paragraph parses and every licence named
# in a Files paragraph has its text.
/usr/bin/python3 - "$copyright" <<'EOF' || fail "the copyright file does not parse"
import re, sys
from debian import copyright
with open(sys.argv[1], encoding="utf-8") as f:
    c = copyright.Copyright(f, strict=True)
texts = {p.license.synopsis for p in c.all_license_paragraphs()}
for files in c.all_files_paragraphs():
    for name in re.split(r" (?:and|or) ", files.license.synopsis):
        if not files.license.text and name not in texts:
            sys.exit(f"no text for licence {name} ({' '.join(files.files)})")
EOF
# The notices name what the program loads: libcurl's GnuTLS build and GnuTLS itself.
for file in "$copyright" "$work/root/usr/share/quen/licenses/THIRD-PARTY-NOTICES.txt"; do
  for name in libjpeg-turbo 'GnuTLS (libgnutls30)' libcurl3-gnutls; do
    grep -qF "$name" "$file" || fail "${file#"$work/root"} lacks $name"
  done
  ! grep -qF libcurl4 "$file" || fail "${file#"$work/root"} names libcurl4, which is not loaded"
done
grep -q '/usr/share/common-licenses/LGPL-2.1' "$copyright" ||
  fail "the copyright file does not point at the LGPL's text"
zcat "$work/root/usr/share/doc/quen/changelog.gz" | head -n1 | grep -qF "quen ($version)" ||
  fail "the changelog is not for $version"
man_text=$(MANWIDTH=80 man -l "$work/root/usr/share/man/man1/quen.1.gz" 2>/dev/null || zcat "$work/root/usr/share/man/man1/quen.1.gz")
for option in --view --open-dialog; do
  grep -qF -- "$option" <<<"$man_text" || fail "the manual page lacks $option"
done

# What a Debian packager's checker says: no error and no warning.
if command -v lintian >/dev/null; then
  lintian -I --fail-on error,warning "$deb" >"$work/lintian" ||
    { cat "$work/lintian" >&2; fail "lintian reports errors or warnings"; }
  cat "$work/lintian"
  # A checking build lacks the compile-time protections by design; never the link-time ones.
  tags='hardening-'
  [[ $hardened == ON ]] || tags='hardening-no-(relro|bindnow|pie)'
  ! grep -Eq "$tags" "$work/lintian" || fail "lintian reports missing hardening"
else
  echo "package test: lintian is not installed; not checked"
fi

# The extracted executable starts: its window shows on a display and bus of its own.
# -noreset: each xdotool poll below is a client, and when the last client leaves, Xvfb resets,
# refusing the program's own connection if it comes at that moment.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
children+=("$!")
for ((i = 0; i < 300; i++)); do [[ -s $work/display ]] && break; sleep 0.1; done
display=$(head -n1 "$work/display")
[[ -n $display ]] || fail "Xvfb did not start"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
children+=("$(sed -n 2p <<<"$bus")")
home=$work/home
mkdir -p -m 700 "$home" "$work/data"
env DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$bus")" HOME="$home" \
  XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" \
  XDG_STATE_HOME="$home/.local/state" QUEN_DATA_DIR="$work/data" NO_AT_BRIDGE=1 \
  QUEN_RADIO_BROWSER=http://127.0.0.1:9/json QUEN_UPDATE_PAGE=http://127.0.0.1:9/programs/quen-player \
  "$work/root/usr/bin/quen" >"$work/log" 2>&1 &
quen_pid=$!
children=("$quen_pid" "${children[@]}")
shown=""
for ((i = 0; i < start_deadline_s * 5; i++)); do
  kill -0 "$quen_pid" 2>/dev/null || { cat "$work/log" >&2; fail "the executable ended"; }
  shown=$(DISPLAY=":$display" xdotool search --onlyvisible --name '^Quen Player$' 2>/dev/null || true)
  [[ -n $shown ]] && break
  sleep 0.2
done
[[ -n $shown ]] || { cat "$work/log" >&2; fail "no window within $start_deadline_s s"; }
[[ $(<"/proc/$quen_pid/maps") != */libcurl* ]] || fail "libcurl is mapped before any request"
echo "package test: $deb starts (in $((SECONDS - started)) s in all)"
