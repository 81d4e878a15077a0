#pragma once
// What the player's tests share: a private home, media made by ffmpeg, a shell stand-in
// whose events can be waited for, and a started player.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "player/player.hpp"
#include "shell/fake.hpp"

namespace fixture {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A home of its own, set before anything reads the user's folders.
inline const fs::path& home() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("quen-player-test-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d / "config");
        std::ofstream(d / "config" / "user-dirs.dirs")
            << "XDG_MUSIC_DIR=\"" << (d / "Music").string() << "\"\n"
            << "XDG_PICTURES_DIR=\"" << (d / "Pictures").string() << "\"\n";
        setenv("HOME", d.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
        setenv("QUEN_DATA_DIR", (d / "data").c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(
                fs::temp_directory_path() / ("quen-player-test-" + std::to_string(::getpid())), ec);
        });
        return d;
    }();
    return dir;
}

inline fs::path data_dir() {
    return home() / "data";
}

// Media made once per run: ffmpeg's test pattern and a tone.
inline fs::path media(const std::string& name, const std::string& args) {
    const auto dir = home() / "media";
    fs::create_directories(dir);
    const auto path = dir / name;
    if (!fs::exists(path)) {
        const auto cmd = "ffmpeg -v error -y " + args + " '" + path.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    return path;
}
inline fs::path video_mp4() {
    return media("clip.mp4", "-f lavfi -i testsrc2=duration=4:size=320x240:rate=25 -f lavfi -i "
                             "sine=duration=4 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
}
inline fs::path tone_mp3(int seconds = 5) {
    return media("tone" + std::to_string(seconds) + ".mp3",
                 "-f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                     " -c:a libmp3lame -b:a 128k");
}

// Events can be waited for instead of slept for.
class EventApp : public shell::FakeApp {
  public:
    struct Seen {
        std::string name;
        nlohmann::ordered_json payload;
        std::chrono::steady_clock::time_point at;
    };
    // Notified under the lock: a test that saw its last event may end this app at once.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (const auto hold = start_file_hold.load();
            hold > 0ms && payload.is_object() && payload.value("type", "") == "start-file")
            std::this_thread::sleep_for(hold);
        std::lock_guard lock(seen_mutex);
        seen.push_back({std::string(event), payload, std::chrono::steady_clock::now()});
        cv.notify_all();
    }
    // Waits until `match` holds for an event seen after index `from`; its index, or -1.
    long wait_for(const std::function<bool(const Seen&)>& match, std::size_t from = 0,
                  std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(seen_mutex);
        long found = -1;
        cv.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < seen.size(); ++i)
                if (match(seen[i])) {
                    found = static_cast<long>(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    long wait_mpv(const std::string& type, std::size_t from = 0,
                  std::chrono::milliseconds limit = 20s) {
        return wait_for(
            [&](const Seen& s) { return s.name == "mpv-event" && s.payload["type"] == type; }, from,
            limit);
    }
    std::vector<Seen> snapshot() {
        std::lock_guard lock(seen_mutex);
        return seen;
    }
    std::size_t count() {
        std::lock_guard lock(seen_mutex);
        return seen.size();
    }

    // Holds the emitting thread at each start-file, as a busy main thread would.
    std::atomic<std::chrono::milliseconds> start_file_hold{0ms};
    std::mutex seen_mutex; // guards seen
    std::condition_variable cv;
    std::vector<Seen> seen;
};

inline player::StartConfig null_output_config() {
    player::StartConfig config;
    config.data_dir = data_dir();
    config.video_output = "null";
    config.extra_options = {{"ao", "null"}};
    return config;
}

// A player on real libmpv with null outputs, shared by the tests of one program.
struct RealPlayer {
    EventApp app;
    std::shared_ptr<player::PlayerState> state = std::make_shared<player::PlayerState>();
    RealPlayer() {
        home();
        player::start(app, state, null_output_config());
        auto ready = player::with_mpv(*state);
        EXPECT_TRUE(ready) << ready.error();
    }
};

inline RealPlayer& real_player() {
    static auto* p = new RealPlayer(); // lives until the process ends, as the program's does
    return *p;
}

} // namespace fixture
