// Natural sorting, folder listing, history saving and lookups at the sizes the player meets.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "history/history.hpp"
#include "history/library.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace {

// Each benchmark prepares its input before the timed loop, so the figures cover the call under
// test and the handling of its result. Names and history entries are generated with fixed seeds
// and counters, which gives every run the same data. The folder and save benchmarks work in a
// temporary directory that lives as long as the benchmark function's local variables.
std::vector<std::string> episode_names(std::size_t count) {
    std::mt19937 rng(7);
    const std::vector<std::string> shows = {"Show", "show", "Drama", "다큐멘터리", "Épisode"};
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        names.push_back(shows[rng() % shows.size()] + " S" + std::to_string(rng() % 20) + "E" +
                        std::to_string(rng() % 300) + " [1080p]." + (i % 2 ? "mkv" : "mp4"));
    return names;
}

// Owns one directory and deletes it with its contents on destruction. mkdtemp replaces the X
// characters in place, so the constructor passes a writable string.
struct TempDir {
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quen-bench-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

history::History full_history() {
    history::History h;
    // The episode number is i itself, so no two urls are equal and each upsert brings a new one.
    // Item 45 becomes "Series 2/Episode 45.mkv", stamped 45 ms after the first.
    for (std::size_t i = 0; i < history::kMaxItems; ++i) {
        history::HistoryInput in;
        in.url = "/home/user/Videos/Series " + std::to_string(i / 20) + "/Episode " +
                 std::to_string(i) + ".mkv";
        in.position = 600.5;
        in.duration = 1440;
        in.extra = json::Json{{"volume", 80}, {"speed", 1.25}, {"subDelay", -0.5}};
        (void)history::upsert(h, in, 1'700'000'000'000 + static_cast<std::int64_t>(i));
    }
    return h;
}

void BM_NaturalSort100k(benchmark::State& state) {
    const auto names = episode_names(100'000);
    for (auto _ : state) {
        // A fresh unsorted copy for each pass, since sorting the previous result would time
        // already ordered input. The copying is part of the measured time.
        auto copy = names;
        std::sort(copy.begin(), copy.end(), library::NaturalLess{});
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_NaturalSort100k)->Unit(benchmark::kMillisecond);

void BM_ListFolder10k(benchmark::State& state) {
    TempDir dir;
    const auto names = episode_names(10'000);
    // Generated names can repeat, so the index in front keeps every file name distinct. Without it
    // a repeated name would reopen an existing file and the folder would hold fewer entries.
    for (std::size_t i = 0; i < names.size(); ++i)
        std::ofstream(dir.path / (std::to_string(i) + " " + names[i])).put('x');
    for (auto _ : state) {
        auto entries = library::list_folder(dir.path.string());
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_ListFolder10k)->Unit(benchmark::kMillisecond);

void BM_SaveFullHistory(benchmark::State& state) {
    TempDir dir;
    const auto h = full_history();
    for (auto _ : state) {
        // Building the text and writing it are timed together. After the first pass the target
        // file already exists.
        auto status = store::write_atomic(dir.path / "history.json", history::file_text(h));
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_SaveFullHistory)->Unit(benchmark::kMillisecond);

void BM_Lookup1000(benchmark::State& state) {
    const auto h = full_history();
    std::vector<std::string> urls;
    // Odd numbers take a url from the history and even ones a url that is not in it, so half of
    // the lookups miss: 4 gives "/elsewhere/4". The modulo keeps the index in range if the history
    // has fewer than 1,000 items.
    for (std::size_t i = 0; i < 1000; ++i)
        urls.push_back(i % 2 ? h.items[i % h.items.size()].url : "/elsewhere/" + std::to_string(i));
    for (auto _ : state) {
        auto found = history::lookup(h, urls);
        benchmark::DoNotOptimize(found.data());
    }
}
BENCHMARK(BM_Lookup1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
