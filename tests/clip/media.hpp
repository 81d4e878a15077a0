#pragma once
// Media made by ffmpeg once per test program in a private folder, and ffprobe as the oracle.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"
#include "tests/support/test_paths.hpp"

namespace media {

namespace fs = std::filesystem;

// Messages are compared in English.
inline const bool kEnglish = (i18n::ui_language = 1, true);

inline std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline const fs::path& dir() {
    static const fs::path d = [] {
        auto p = fs::temp_directory_path() / ("quen-clip-test-" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(
                fs::temp_directory_path() / ("quen-clip-test-" + std::to_string(::getpid())), ec);
        });
        return p;
    }();
    return d;
}

// Makes `name` in `folder` (default: the media folder) with ffmpeg `args`, once.
inline fs::path make(const std::string& name, const std::string& args,
                     const fs::path& folder = dir()) {
    fs::create_directories(folder);
    const auto path = folder / name;
    if (!fs::exists(path)) {
        const auto cmd = "ffmpeg -nostdin -v error -y " + args + " " + quoted(path);
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    return path;
}

// Made once per build and shared by the test programs: written under a private name, then
// renamed into place, so parallel programs never read a half-written file.
inline fs::path shared(const std::string& name, const std::string& args) {
    const fs::path folder = fs::path(QUEN_TEST_BUILD_DIR) / "clip-media";
    fs::create_directories(folder);
    const auto path = folder / name;
    if (!fs::exists(path)) {
        const auto tmp = make("tmp-" + std::to_string(::getpid()) + "-" + name, args, folder);
        fs::rename(tmp, path);
    }
    return path;
}

// 320x240 test pattern with a tone, H.264 with a keyframe every `gop` frames at 25 fps.
inline fs::path small_mp4(const std::string& name = "small.mp4", int seconds = 10, int gop = 5,
                          const fs::path& folder = dir()) {
    return make(name,
                "-f lavfi -i testsrc2=duration=" + std::to_string(seconds) +
                    ":size=320x240:rate=25 -f lavfi -i sine=duration=" + std::to_string(seconds) +
                    " -c:v libx264 -preset ultrafast -g " + std::to_string(gop) +
                    " -pix_fmt yuv420p -c:a aac -shortest",
                folder);
}

// 1080p, 10 s, a keyframe every 0.2 s, with AAC.
inline fs::path hd_mp4() {
    return shared("hd.mp4", "-f lavfi -i testsrc2=duration=10:size=1920x1080:rate=5 -f lavfi -i "
                            "sine=duration=10 -c:v libx264 -preset ultrafast -g 1 -pix_fmt yuv420p "
                            "-c:a aac -shortest");
}

inline fs::path audio_m4a() {
    return shared("tone.m4a", "-f lavfi -i sine=duration=5 -c:a aac");
}

inline std::string run(const std::string& cmd) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    if (!pipe)
        return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe.get()))
        out.append(buf.data(), n);
    return out;
}

struct Probe {
    double duration = -1;
    std::string video, audio; // codec names, empty when absent
    int width = 0;
};

inline Probe probe(const fs::path& file) {
    auto out = run("ffprobe -v error -show_entries format=duration:stream=codec_type,codec_name,"
                   "width -of json " +
                   quoted(file));
    Probe p;
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded())
        return p;
    if (j.contains("format") && j["format"].contains("duration"))
        p.duration = std::stod(j["format"]["duration"].get<std::string>());
    for (const auto& s : j.value("streams", nlohmann::json::array())) {
        if (s.value("codec_type", "") == "video") {
            p.video = s.value("codec_name", "");
            p.width = s.value("width", 0);
        } else if (s.value("codec_type", "") == "audio")
            p.audio = s.value("codec_name", "");
    }
    return p;
}

} // namespace media
