// Start-up with the online-video tools installed and without them: the player's own
// "mpv init {} ms" line and the tools step's time, each from a fresh process on real libmpv
// (null outputs). A second folder without the tools is the control: its difference from the
// first is what noise alone gives. The order rotates every round, so a cost of a place in
// the round shows as its own figure and not as a difference between the arms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "online/deno.hpp"
#include "online/ytdlp.hpp"
#include "player/player.hpp"
#include "shell/fake.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kDefaultRounds = 21;

// One start in this process: the player as the program starts it, the tools step timed.
int start_once(const fs::path& data) {
    shell::FakeApp app;
    auto state = std::make_shared<player::PlayerState>();
    app.states().manage(state);
    std::promise<double> stepped;
    player::StartConfig config;
    config.data_dir = data;
    config.video_output = "null";
    config.extra_options = {{"ao", "null"}};
    // The engine's part: the hooks, before the instance is published.
    config.tools_step =
        [&stepped, bin = data / "bin",
         checker = ytdlp::installed_checker().value_or(fs::path())](const mpv::MpvInstance& mpv) {
            auto begun = std::chrono::steady_clock::now();
            ytdlp::hook_into_engine(mpv, bin, checker);
            stepped.set_value(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
                    .count());
        };
    player::start(app, state, config);
    auto step = stepped.get_future();
    if (step.wait_for(60s) != std::future_status::ready)
        return 1;
    // "mpv init {} ms" comes after the step now: the start's end.
    {
        std::unique_lock lock(state->starting_mutex);
        if (!state->starting_cv.wait_for(lock, 60s, [&] { return !state->starting; }))
            return 1;
    }
    qlog::flush();
    std::printf("tools step %.3f ms\n", step.get());
    std::fflush(stdout);
    // The player's threads are never joined in the program either.
    ::_exit(0);
}

// A data folder with both tools in place and their version files fresh, so the step checks
// nothing over the network.
void install_fakes(const fs::path& data) {
    const auto bin = data / "bin";
    fs::create_directories(bin);
    for (const auto* name : {"yt-dlp", "deno"}) {
        fs::copy_file("/bin/true", bin / name, fs::copy_options::overwrite_existing);
        fs::permissions(bin / name, fs::perms(0755));
    }
    const auto now = ytdlp::now_ms();
    ytdlp::write_ytdlp_meta(bin, {"2025.06.30", now});
    deno::write_deno_meta(bin, {"2.1.4", now});
}

struct Figures {
    std::vector<double> init, step;
};

bool run_child(const char* self, const fs::path& data, Figures& into) {
    const std::string cmd =
        "QUEN_DATA_DIR='" + data.string() + "' '" + self + "' --once '" + data.string() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    if (!pipe)
        return false;
    static const std::regex init(R"(mpv init (\d+) ms)");
    static const std::regex step(R"(tools step ([0-9.]+) ms)");
    bool got_init = false, got_step = false;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::cmatch m;
        if (std::regex_search(line, m, init)) {
            into.init.push_back(std::stod(m[1].str()));
            got_init = true;
        } else if (std::regex_search(line, m, step)) {
            into.step.push_back(std::stod(m[1].str()));
            got_step = true;
        }
    }
    return got_init && got_step;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double p90(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--once")
        return start_once(argv[2]);

    const auto root =
        fs::temp_directory_path() / ("quen-bench-tools-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto present = root / "present";
    const auto absent = root / "absent";
    const auto control = root / "control";
    fs::create_directories(absent);
    fs::create_directories(control);
    install_fakes(present);

    const int rounds = argc == 2 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
    std::map<std::string, Figures> figures;
    std::vector<Figures> by_place(3); // whichever arm ran there
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::pair<const char*, fs::path>> arms = {
            {"absent", absent}, {"present", present}, {"control", control}};
        std::rotate(arms.begin(), arms.begin() + round % 3, arms.end());
        for (std::size_t place = 0; place < arms.size(); ++place) {
            const auto& [name, data] = arms[place];
            Figures& arm = figures[name];
            if (!run_child(argv[0], data, arm)) {
                std::fprintf(stderr, "a start with the tools %s gave no figures\n", name);
                return 1;
            }
            by_place[place].init.push_back(arm.init.back());
        }
    }
    fs::remove_all(root);

    std::printf("%d starts each, real libmpv with null outputs, order rotating\n", rounds);
    for (const auto& [name, f] : figures)
        std::printf("tools %-7s  mpv init median %.0f ms (p90 %.0f ms)  tools step median %.3f ms "
                    "(p90 %.3f ms)\n",
                    name.c_str(), median(f.init), p90(f.init), median(f.step), p90(f.step));
    const double a = median(figures["absent"].init), p = median(figures["present"].init),
                 c = median(figures["control"].init);
    std::printf("mpv init, present / absent: %.2f; control (no tools) / absent: %.2f\n",
                a > 0 ? p / a : 0.0, a > 0 ? c / a : 0.0);
    std::printf("mpv init by place in the round: first %.0f ms, second %.0f ms, third %.0f ms "
                "(medians)\n",
                median(by_place[0].init), median(by_place[1].init), median(by_place[2].init));
    return 0;
}
