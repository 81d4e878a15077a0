#!/usr/bin/env bash
# Builds the libFuzzer targets in their own clang build and runs each for a fixed time.
# Exits non-zero when a target crashes or fails to build.
#   tests/fuzz/run.sh [seconds per target, default 20]
# Environment: QUEN_FUZZ_BUILD (build folder, default build-fuzz in the repository),
# QUEN_FUZZ_CXX / QUEN_FUZZ_CC (compilers; default the newest of clang 16 and the system's
# clang: clang 14 lacks the conditionally trivial destructors that std::expected needs).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-20}"
build="${QUEN_FUZZ_BUILD:-$root/build-fuzz}"
suffix=""
command -v clang++-16 >/dev/null && suffix="-16"
cxx="${QUEN_FUZZ_CXX:-clang++$suffix}"
cc="${QUEN_FUZZ_CC:-clang$suffix}"
targets=(subtitle smi mkv json image playlists music feed)

# libstdc++ 12 hides std::expected unless __cpp_concepts says C++20 concepts in full, which
# clang before 19 does not claim although it implements what <expected> needs.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1"
flags+=" -U__cpp_concepts -D__cpp_concepts=202002L -Wno-macro-redefined"

mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DQUEN_FUZZ=ON -DQUEN_SANITIZE=OFF -DQUEN_BENCH=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

# A few well-formed inputs to start from.
seeds="$build/fuzz-seeds"
mkdir -p "$seeds"/{subtitle,smi,mkv,json,image,playlists,music,feed}
printf '\x04%s' $'1\n00:00:01,000 --> 00:00:02,500\nHello <i>there</i>\n' >"$seeds/subtitle/srt"
printf '\x00%s' $'[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: 0,0:00:01.00,0:00:02.00,Default,{\\an8}Hi\\Nthere\n' >"$seeds/subtitle/ass"
printf '\x08%s' '<tt xmlns="http://www.w3.org/ns/ttml"><p begin="1s" end="2s">t<br/>u</p></tt>' >"$seeds/subtitle/ttml"
printf '%s' '<SAMI><STYLE>.KRCC {Name: Korean; lang: ko-KR;}</STYLE><BODY><SYNC Start=1000><P Class=KRCC>a<br><b>b</b><P Class=ENCC><font color=red>c</font><SYNC Start=3000><P Class=KRCC>&nbsp;</BODY>' >"$seeds/smi/two"
printf '\x02\x1a\x45\xdf\xa3\x80\x18\x53\x80\x67\x01\xff\xff\xff\xff\xff\xff\xff\x16\x54\xae\x6b\x93\xae\x91\xd7\x81\x02\x86\x8bS_TEXT/UTF8\x80\x1f\x43\xb6\x75\x8c\xe7\x82\x03\xe8\xa3\x86\x82\x00\x00\x80Hi' >"$seeds/mkv/text"
printf '%s' '{"a": [1, -2, 3.5e2, "x\u00e9", true, null], "b": {"c": ""}}' >"$seeds/json/doc"
# Small pictures and audio files made by ffmpeg; the music seeds' first byte picks the
# extension (0 mp3, 3 flac, 4 ogg, 2 m4a).
if command -v ffmpeg >/dev/null; then
  for fmt in jpg png webp; do
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc=s=64x48 -frames:v 1 "$seeds/image/seed.$fmt"
  done
  for pair in "0 mp3" "3 flac" "4 ogg" "2 m4a"; do
    set -- $pair
    ffmpeg -nostdin -v error -y -f lavfi -i sine=d=0.05 -metadata title=T -metadata artist=A \
      "$build/seed.$2"
    { printf "\\x$(printf %02x "$1")"; cat "$build/seed.$2"; } >"$seeds/music/$2"
  done
  # Two logical streams page by page, then a second chain after them.
  ffmpeg -nostdin -v error -y -f lavfi -i sine=d=0.05 -f lavfi -i sine=d=0.05 -map 0 -map 1 \
    -c:a libvorbis -metadata title=T "$build/seed-mux.ogg"
  { printf '\x04'; cat "$build/seed-mux.ogg" "$build/seed.ogg"; } >"$seeds/music/ogg-chained"
fi
printf '%s' '{"version":1,"playlists":[{"id":"a","name":"n","created":1,"updated":2,"paths":["/m/a.mp3"]}],"plays":{"/m/a.mp3":{"count":3,"last":9}}}' >"$seeds/playlists/doc"
printf '\xef\xbb\xbf#EXTM3U\n\xb0\xa1.mp3\n' >"$seeds/playlists/m3u"
printf '%s' '{"version":1,"songs":[{"path":"/m/a.mp3","title":"t","artist":"","album":"","albumArtist":"","track":1,"disc":0,"year":0,"genre":"","duration":1.5,"size":1,"modified":1,"added":1,"art":null,"lyrics":false}]}' >"$seeds/music/index"
printf '%s' '<?xml version="1.0"?><rss xmlns:i="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel><title>S &amp; <![CDATA[<b>x</b>]]></title><i:image href="https://a"/><item><guid>g</guid><pubDate>Tue, 02 Jan 2024 03:04:05 KST</pubDate><i:duration>1:02:03</i:duration><enclosure url="https://e/a.mp3"/><description>&lt;p&gt;d&lt;/p&gt;</description></item></channel></rss>' >"$seeds/feed/rss"
printf '\x01%s' 'Tue, 02 Jan 2024 03:04:05 +0900' >"$seeds/feed/date"

# Inputs up to 4 MiB, tried long from the start, so faults that grow with the size show;
# one input may allocate at most 1 GiB.
run_target() {
  local t=$1 corpus="$build/fuzz-corpus/$1"
  mkdir -p "$corpus"
  (cd "$build" && "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4194304 \
    -len_control=0 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
    "$corpus" "$seeds/$t" >"$build/fuzz_$t.log" 2>&1)
}

# One target per core at a time, at most four (each may hold 2 GiB).
parallel=$(nproc)
((parallel <= 4)) || parallel=4
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  echo "fuzz_$t: ${seconds}s"
  rm -f "$build/fuzz_$t.failed"
  { run_target "$t" || touch "$build/fuzz_$t.failed"; } &
done
wait

failed=()
for t in "${targets[@]}"; do
  if [[ -e $build/fuzz_$t.failed ]]; then
    tail -n 60 "$build/fuzz_$t.log"
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]} (logs and crash inputs in $build)"
  exit 1
fi
echo "all fuzz targets ran clean"
