// Clip export and seek-bar thumbnails on a generated 1080p file, beside ffmpeg in the same run:
// the first thumbnail (engine, load, frame; goal 150 ms; libmpv itself is loaded first, as the
// player does at start-up, and timed apart), keyframe thumbnails on the loaded file
// (goal: median 50 ms, exact ones printed beside) and their ratio to spawning ffmpeg per
// thumbnail (goal: at least 5x faster), a cache hit, a sweep of 100 superseding requests 5 ms
// apart (goal: the last under 2x a single request); a 10 s stream copy (goal: within 1.5x of
// ffmpeg -c copy), the MP4 re-encode (goal: within 1.3x of ffmpeg with libx264 veryfast), the
// GIF's time and size, and the peak RSS around the copy run; the preview cache's bytes on a
// crafted tall video. Printed, never asserted.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "clip/clip.hpp"
#include "clip/thumbnail.hpp"
#include "i18n/i18n.hpp"
#include "mpv/ffi.hpp"
#include "player/player.hpp"
#include "shell/fake.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double run_ms(const std::string& cmd) {
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0)
        fmt::print(stderr, "failed: {}\n", cmd);
    return ms_since(t0);
}

long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// One thumbnail request, answered through the command's reply; its latency in ms and
// whether a frame came back.
std::pair<double, bool> thumb(thumbnail::ThumbnailState& state, const fs::path& file, double t,
                              bool exact) {
    auto done = std::make_shared<std::promise<bool>>();
    auto got = done->get_future();
    const auto t0 = Clock::now();
    thumbnail::thumbnail_at(state, file.string(), t, exact,
                            [done](std::optional<std::string> url) { done->set_value(!!url); });
    const bool frame = got.get();
    return {ms_since(t0), frame};
}

struct Scratch {
    fs::path root = fs::temp_directory_path() / fmt::format("quen-bench-clip-{}", ::getpid());
    fs::path source = root / "trip.mp4";
    Scratch() {
        fs::create_directories(root);
        run_ms(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i "
                           "testsrc2=duration=30:size=1920x1080:rate=25 -f lavfi -i "
                           "sine=duration=30 -c:v libx264 -preset ultrafast -g 50 -pix_fmt "
                           "yuv420p -c:a aac -shortest '{}'",
                           source.string()));
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void thumbnails(const Scratch& s) {
    // In the program the player loads libmpv at start-up, before any preview is asked for.
    const auto load_started = Clock::now();
    auto api = mpv::find_mpv_library(player::mpv_library_dirs());
    const double load = ms_since(load_started);
    fmt::print("libmpv load (the player's, at start-up): {:.1f} ms{}\n", load,
               api ? "" : " (failed)");
    auto state = thumbnail::make_state(player::mpv_library_dirs(), s.root / "thumbs");
    auto [first, ok] = thumb(*state, s.source, 5.0, false);
    fmt::print("first thumbnail (engine, load, frame): {:.1f} ms{} (goal <= 150); {:.1f} ms with "
               "the library load\n",
               first, ok ? "" : " (no frame)", first + load);

    std::vector<double> keyframe, exact, ffmpeg;
    for (double t : {10.5, 12.5, 14.5, 16.5, 18.5, 20.5, 22.5})
        keyframe.push_back(thumb(*state, s.source, t, false).first);
    for (double t : {11.3, 13.7, 15.1, 17.9, 19.3})
        exact.push_back(thumb(*state, s.source, t, true).first);
    for (double t : {10.5, 12.5, 14.5, 16.5, 18.5})
        ffmpeg.push_back(run_ms(fmt::format(
            "ffmpeg -nostdin -v error -y -ss {} -i '{}' -frames:v 1 -vf scale=240:-2 '{}'", t,
            s.source.string(), (s.root / "ff.jpg").string())));
    const double k = median(keyframe), f = median(ffmpeg);
    fmt::print("keyframe thumbnail: {:.1f} ms median (goal <= 50); exact: {:.1f} ms median\n", k,
               median(exact));
    fmt::print("ffmpeg per thumbnail: {:.1f} ms median; ours is {:.1f}x faster (goal >= 5)\n", f,
               f / k);
    fmt::print("cache hit: {:.3f} ms\n", thumb(*state, s.source, 10.5, false).first);

    // 100 requests 5 ms apart, each superseding the one before; the last one's latency.
    std::vector<std::future<bool>> answers;
    Clock::time_point last_sent;
    for (int i = 0; i < 100; ++i) {
        auto done = std::make_shared<std::promise<bool>>();
        answers.push_back(done->get_future());
        last_sent = Clock::now();
        thumbnail::thumbnail_at(*state, s.source.string(), 0.1 + i * 0.27, true,
                                [done](std::optional<std::string> url) { done->set_value(!!url); });
        std::this_thread::sleep_for(5ms);
    }
    const bool last_frame = answers.back().get();
    const double last = std::chrono::duration<double, std::milli>(Clock::now() - last_sent).count();
    for (auto& a : answers)
        if (a.valid())
            a.wait();
    fmt::print("sweep of 100: the last answered in {:.1f} ms{}, {:.2f}x a single exact request "
               "(goal < 2)\n",
               last, last_frame ? "" : " (no frame)", last / median(exact));
}

void clips(const Scratch& s) {
    shell::FakeApp app;
    auto run = [&](clip::ClipMode mode, double start, double end) {
        const auto t0 = Clock::now();
        auto r =
            clip::clip_export(app, s.source.string(), start, end, mode, player::mpv_library_dirs());
        const double ms = ms_since(t0);
        if (!r)
            fmt::print("clip {}: {}\n", clip::mode_text(mode), r.error());
        return std::make_pair(ms, r ? (*r)["path"].get<std::string>() : std::string());
    };
    const long rss_before = peak_rss_kib();
    auto [copy_ms, copy_path] = run(clip::ClipMode::Copy, 10, 20);
    const long rss_after = peak_rss_kib();
    const double ff_copy =
        run_ms(fmt::format("ffmpeg -nostdin -v error -y -ss 10 -t 10 -i '{}' -c copy '{}'",
                           s.source.string(), (s.root / "ff-copy.mp4").string()));
    fmt::print("10 s stream copy: {:.0f} ms; ffmpeg -c copy: {:.0f} ms; ratio {:.2f} (goal <= "
               "1.5)\n",
               copy_ms, ff_copy, copy_ms / ff_copy);
    fmt::print("peak RSS: {} MiB before the copy run, {} MiB after\n", rss_before / 1024,
               rss_after / 1024);

    auto [mp4_ms, mp4_path] = run(clip::ClipMode::Mp4, 10, 20);
    const double ff_mp4 = run_ms(fmt::format(
        "ffmpeg -nostdin -v error -y -ss 10 -t 10 -i '{}' -c:v libx264 -preset veryfast -crf 20 "
        "-c:a aac -b:a 192k '{}'",
        s.source.string(), (s.root / "ff-enc.mp4").string()));
    fmt::print("10 s MP4 re-encode: {:.0f} ms; ffmpeg libx264 veryfast: {:.0f} ms; ratio {:.2f} "
               "(goal <= 1.3)\n",
               mp4_ms, ff_mp4, mp4_ms / ff_mp4);

    auto [gif_ms, gif_path] = run(clip::ClipMode::Gif, 10, 20);
    std::error_code ec;
    const auto gif_size = gif_path.empty() ? 0 : fs::file_size(gif_path, ec);
    fmt::print("10 s GIF: {:.0f} ms, {} KiB\n", gif_ms, gif_size / 1024);
    (void)copy_path;
    (void)mp4_path;
}

// A crafted tall video (64x4096 noise, every frame a keyframe): each preview is 240x15,360,
// megabytes of data URL. The cache's bytes after 40 distinct frames, beside what it would
// hold by its count bound alone.
void tall_thumbnails(const Scratch& s) {
    const fs::path tall = s.root / "tall.mkv";
    run_ms(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i "
                       "'nullsrc=s=64x4096:r=5:d=8,geq=lum=random(1)*255:cb=128:cr=128' "
                       "-c:v ffv1 -g 1 '{}'",
                       tall.string()));
    auto state = thumbnail::make_state(player::mpv_library_dirs(), s.root / "thumbs-tall");
    const long rss_before = peak_rss_kib();
    std::size_t answered = 0, answers = 0, largest = 0, peak = 0;
    for (int i = 0; i < 40; ++i) {
        auto done = std::make_shared<std::promise<std::size_t>>();
        auto got = done->get_future();
        thumbnail::thumbnail_at(
            *state, tall.string(), 0.1 + i * 0.2, true,
            [done](std::optional<std::string> url) { done->set_value(url ? url->size() : 0); });
        const std::size_t size = got.get();
        answers += size;
        answered += size > 0 ? 1 : 0;
        largest = std::max(largest, size);
        peak = std::max(peak, state->shared->cache.bytes());
    }
    fmt::print("tall video: {} of 40 previews, largest {:.1f} MiB; cache peak {:.1f} MiB in {} "
               "entries (bound {} MiB); by count alone it would keep all {:.1f} MiB, and 256 "
               "such previews {:.0f} MiB; peak RSS grew {} MiB\n",
               answered, largest / 1048576.0, peak / 1048576.0, state->shared->cache.size(),
               thumbnail::kCacheBytes >> 20, answers / 1048576.0,
               answered ? 256.0 * answers / answered / 1048576.0 : 0.0,
               (peak_rss_kib() - rss_before) / 1024);
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    i18n::ui_language = 1;
    Scratch s;
    thumbnails(s);
    tall_thumbnails(s);
    clips(s);
}
