// Subtitle search: the fan-out to three loopback providers that answer after a fixed delay,
// against the slowest provider alone in the same run (goal: within 1.2x); the movie hash of a
// 10 GiB sparse file (goal: under 5 ms); parse_name over 100,000 names. Printed, never asserted.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

#include "subsearch/subsearch.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Times subtitle search against HTTP servers that sleep for kDelay before each reply, so the
// figures show how well requests overlap. fan_out sets up the servers, makes a warm-up search,
// then times one provider and the whole search in each round; seconds_of turns their callbacks
// into blocking calls. The movie hash and name parser benchmarks stand apart and use no server.
constexpr auto kDelay = 100ms;

fs::path scratch(const char* name) {
    return fs::temp_directory_path() / fmt::format("quen-bench-{}-{}", ::getpid(), name);
}

// Each request sleeps on its own, so requests made one after the other add up: two take at least
// 200 ms. The handler keeps its own copy of the body because it runs after this function has
// returned.
void delayed(testnet::Server& server, const std::string& pattern, std::string body) {
    server.handle(pattern, [body](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(kDelay);
        res.set_content(body, "application/json");
    });
}

// The servers are declared before the variables that hold their addresses: members are built in
// order of declaration, and url() needs a built server. Destruction runs in reverse, so the
// variables go first.
struct Fakes {
    testnet::Server legacy, rest, gestdown;
    testnet::ScopedEnv a{"QUEN_OPENSUBTITLES_LEGACY", legacy.url("/search").c_str()};
    testnet::ScopedEnv b{"QUEN_OPENSUBTITLES_API", rest.url("/api/v1").c_str()};
    testnet::ScopedEnv c{"QUEN_GESTDOWN_API", gestdown.url("").c_str()};
    Fakes() {
        delayed(legacy, "/search/.*", "[]");
        delayed(rest, "/api/v1/subtitles", R"({"data":[]})");
        delayed(gestdown, "/shows/search/.*", R"({"shows":[{"id":"s","name":"Show"}]})");
        delayed(gestdown, "/subtitles/get/.*", R"({"matchingSubtitles":[]})");
    }
};

std::shared_ptr<net::Client> bench_client() {
    return *net::Client::build(net::ClientConfig{});
}

// start must call its callback exactly once: with no call the wait never ends, and a second
// set_value throws.
template <class Start> double seconds_of(Start start) {
    std::promise<void> done;
    auto t0 = Clock::now();
    start([&] { done.set_value(); });
    done.get_future().wait();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void fan_out(benchmark::State& state, std::vector<std::string> langs) {
    Fakes fakes;
    fs::path media = scratch("media.mkv");
    {
        std::ofstream out(media, std::ios::binary);
        out << std::string(70000, 'm');
    }
    auto client = bench_client();
    // One untimed round, so both measurements use warm connections.
    seconds_of([&](auto finish) {
        subsearch::search({media.string(), "Show S01E02", langs, "key", client},
                          [finish](auto) { finish(); });
    });
    double total = 0, alone = 0;
    for (auto _ : state) {
        // Built before the clock starts, so parsing the name is not part of the provider's time.
        auto context = std::make_shared<subsearch::SearchContext>();
        context->parsed = subsearch::parse_name("Show S01E02");
        context->langs = langs;
        context->client = client;
        alone += seconds_of([&](auto finish) {
            subsearch::search_gestdown(context, [finish](auto) { finish(); });
        });
        total += seconds_of([&](auto finish) {
            subsearch::search({media.string(), "Show S01E02", langs, "key", client},
                              [finish](auto) { finish(); });
        });
    }
    fs::remove(media);
    double n = static_cast<double>(state.iterations());
    state.counters["search_ms"] = total / n * 1000;
    state.counters["slowest_provider_ms"] = alone / n * 1000;
    // Both sums cover the same rounds, so n cancels out: 1.05 s against 1.00 s over five rounds
    // gives 210 ms, 200 ms and 1.05.
    state.counters["ratio_goal_1.2"] = total / alone;
}

void BM_FanOutTwoLanguages(benchmark::State& state) {
    fan_out(state, {"ko", "en"});
}
// Real time, because the work is mostly waiting. The time column covers both calls of a round; the
// counters tell them apart.
BENCHMARK(BM_FanOutTwoLanguages)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Twenty legacy requests on one host queue behind the client's per-host connection limit.
void BM_FanOutTenLanguages(benchmark::State& state) {
    fan_out(state, {"ko", "en", "ja", "zh", "es", "fr", "de", "it", "ru", "vi"});
}
BENCHMARK(BM_FanOutTenLanguages)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_MovieHashSparse10GiB(benchmark::State& state) {
    fs::path file = scratch("sparse.mkv");
    { std::ofstream(file).put('x'); }
    // Growing the file writes no data, so it takes little disk space where sparse files are
    // supported. The ull suffix matters: 10 GiB does not fit a 32-bit int.
    fs::resize_file(file, 10ull << 30);
    for (auto _ : state)
        benchmark::DoNotOptimize(subsearch::movie_hash(file));
    fs::remove(file);
    state.counters["goal_ms"] = 5;
}
BENCHMARK(BM_MovieHashSparse10GiB)->Unit(benchmark::kMillisecond);

void BM_ParseName100k(benchmark::State& state) {
    std::vector<std::string> names;
    // i = 31 gives Show.Name.2001.S11E31.1080p.WEB-DL.x264-GROUP[31].mkv; the number in brackets
    // makes each name different.
    for (int i = 0; i < 100000; ++i)
        names.push_back(fmt::format("Show.Name.{}.S{:02}E{:02}.1080p.WEB-DL.x264-GROUP[{}].mkv",
                                    2000 + i % 30, i % 20, i % 99, i));
    for (auto _ : state)
        for (const auto& name : names)
            benchmark::DoNotOptimize(subsearch::parse_name(name));
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ParseName100k)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
