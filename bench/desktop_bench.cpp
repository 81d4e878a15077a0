// The association status over the 34 extensions beside one `gio mime` run, and the jump-list
// build over a full history, in temporary XDG folders.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/assoc.hpp"
#include "desktop/recent.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sorting puts the median in the middle for an odd run count; an even one gives the upper of the
// two middle values. At least one run is needed.
template <class F> double median_ms(int runs, F&& fn) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        fn();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int main() {
    // An array, because mkdtemp changes the text in place.
    char pattern[] = "/tmp/quen-bench-desktop-XXXXXX";
    fs::path root = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // The variables above are set before the first assoc call, and the gio process started below
    // inherits them too.
    fs::create_directories(root / "data" / "applications");
    if (auto ok = assoc::register_entry(); !ok)
        fmt::print("register failed: {}\n", ok.error());

    double status = median_ms(21, [] { (void)assoc::status(); });
    // The time includes starting a shell and the gio process, not just the lookup.
    double gio = median_ms(11, [] {
        if (FILE* p = ::popen("gio mime video/x-matroska 2>&1", "r")) {
            char buffer[4096];
            // Reads to the end so that the child can finish writing before pclose waits for it.
            while (std::fread(buffer, 1, sizeof buffer, p)) {
            }
            ::pclose(p);
        }
    });
    fmt::print("assoc_status over 34 extensions (ms median): {:.2f}\n", status);
    fmt::print("gio mime video/x-matroska (ms median): {:.2f}\n", gio);
    fmt::print("assoc_status / gio mime: {:.2f}\n", status / gio);

    std::vector<recent::HistoryEntry> history;
    // Multiples of 7 become links, 72 of the 500. The other 428 are file paths, half of them
    // present: 2 names an existing file, 3 a missing one, and 14 is a link although its file is
    // created.
    for (int i = 0; i < 500; ++i) {
        fs::path file = root / "media" / fmt::format("episode {:03}.mkv", i);
        fs::create_directories(file.parent_path());
        if (i % 2 == 0)
            std::ofstream(file) << "x"; // half of them deleted since
        history.push_back(
            {i % 7 == 0 ? fmt::format("https://example.invalid/{}", i) : file.string(),
             fmt::format("Episode {}", i)});
    }
    double build = median_ms(101, [&] { (void)recent::recent_items(history); });
    fmt::print("recent-files build over 500 history items (ms median, goal < 5): {:.3f}\n", build);
    // Runs while the variables still point into the temporary folder, before that folder is
    // removed.
    assoc::unregister();
    fs::remove_all(root);
}
