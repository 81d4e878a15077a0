// Playback figures, printed one a line: load to first frame, CPU of 10 s of a 1080p clip with
// the frames mpv dropped, and the events per second reaching the page with the pump's CPU.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "player/gateway.hpp"
#include "player/player.hpp"
#include "shell/fake.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct CountingApp : shell::FakeApp {
    std::atomic<std::uint64_t> events{0};
    std::atomic<bool> restarted{false};
    void emit(std::string_view, const shell::OrderedJson& payload) override {
        ++events;
        if (payload.value("type", "") == "playback-restart")
            restarted = true;
    }
};

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the thread named `name` (utime + stime from /proc).
double thread_cpu_seconds(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name)
            continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

template <class F> void wait_until(F done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
}

} // namespace

int main() {
    const auto dir = fs::temp_directory_path() / ("quen-player-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto clip = dir / "clip1080.mp4";
    const auto make =
        "ffmpeg -v error -y -f lavfi -i testsrc2=duration=12:size=1920x1080:rate=30 "
        "-f lavfi -i sine=duration=12 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
        "-c:a aac -shortest '" +
        clip.string() + "'";
    if (std::system(make.c_str()) != 0)
        return 1;

    CountingApp app;
    auto state = std::make_shared<player::PlayerState>();
    player::StartConfig config;
    config.data_dir = dir / "data";
    config.video_output = "null";
    config.extra_options = {{"ao", "null"}};
    player::start(app, state, config);
    if (!player::with_mpv(*state))
        return 1;
    (void)player::mpv_observe(*state, {"time-pos", "percent-pos", "demuxer-cache-time",
                                       "frame-drop-count", "avsync", "pause"});

    const auto t0 = std::chrono::steady_clock::now();
    (void)player::mpv_command(*state, {"loadfile", clip.string(), "replace"});
    wait_until([&] { return app.restarted.load(); });
    const auto first = std::chrono::steady_clock::now() - t0;
    std::printf("loadfile to first frame (vo=null, 1080p h264): %.1f ms\n",
                std::chrono::duration<double, std::milli>(first).count());

    const double cpu0 = process_cpu_seconds(), pump0 = thread_cpu_seconds("mpv-events");
    const auto events0 = app.events.load();
    std::this_thread::sleep_for(10s); // the measured interval itself
    const double cpu = process_cpu_seconds() - cpu0,
                 pump = thread_cpu_seconds("mpv-events") - pump0;
    const auto drops = player::mpv_get(*state, "frame-drop-count");
    std::printf("process CPU over 10 s of playback: %.1f %% of one core\n", cpu * 10);
    std::printf("frames dropped by mpv: %s\n", drops ? drops->dump().c_str() : "n/a");
    std::printf("mpv-event events per second: %.1f\n", (app.events.load() - events0) / 10.0);
    std::printf("pump thread CPU: %.3f %% of one core\n", pump * 10);
    fs::remove_all(dir);
    std::fflush(stdout);
    std::_Exit(0); // the player lives to the end of the process, as in the program
}
