// The self-update: a 512 MiB package through update_download's transfer beside curl into the
// same private folder, with the resident memory it adds; the product page's text work on a
// 1 MiB and a 2 MiB page.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "net/update.hpp"
#include "shell/fake.hpp"
#include "support/http_server.hpp"

namespace {

// Compares the program's own download with the curl tool, both fetching kPackage bytes from one
// local server into the update folder. The first also samples this process's resident memory as
// progress is reported. The manifest benchmark uses no server: it reads a page built in memory
// whose only matching link stands at the end.
constexpr std::uint64_t kPackage = 512ull << 20;

// Skips the six characters of the label; atol then passes over the blanks and stops at the unit,
// so "VmRSS:   5120 kB" gives 5120. Without such a line the result is 0.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

struct Site {
    testnet::Server server;
    Site() { server.generated("/pkg.deb", kPackage); }
};
// Built on the first call and then shared, so both transfers use the same server.
Site& site() {
    static Site s;
    return s;
}

void BM_UpdateTransfer(benchmark::State& state) {
    auto folder = update::update_folder();
    if (!folder) {
        state.SkipWithError("no folder");
        return;
    }
    const auto file = *folder / "bench.deb";
    const auto url = site().server.url("/pkg.deb");
    // Taken after site() has set up the server, so that cost is not counted as growth.
    long before = resident_kib();
    long peak = before;
    for (auto _ : state) {
        // Clears the previous round's file, so that each round has a whole package to fetch.
        std::filesystem::remove(file);
        net::DownloadOptions options;
        options.progress = [&](const net::DownloadProgress&) {
            // Memory is sampled only when progress is reported, so a short peak between two
            // reports can be missed.
            peak = std::max(peak, resident_kib());
        };
        auto done = net::download_resumable(*update::client(), url, file, options);
        if (!done || done->size != kPackage)
            state.SkipWithError("download failed");
    }
    std::filesystem::remove(file);
    // From KiB to MiB. peak starts at before and only rises, so this is never negative.
    state.counters["rss_growth_mib"] = static_cast<double>(peak - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackage));
}
BENCHMARK(BM_UpdateTransfer)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_CurlTool(benchmark::State& state) {
    auto folder = update::update_folder();
    const auto file = *folder / "curl.deb";
    const auto command =
        "curl -s -o '" + file.string() + "' '" + site().server.url("/pkg.deb") + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("curl failed");
    std::filesystem::remove(file);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackage));
}
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A page of `mib` MiB full of fileName/filePath pairs that do not name the version.
std::string page(std::size_t mib) {
    std::string out = R"({"softwareVersion":"8.6.0"})";
    // The shift binds tighter than the comparison: for mib = 1 the filler runs to at least
    // 1,048,576 bytes.
    while (out.size() < mib << 20)
        out += R"({"fileName":"Quen-8.5.9-amd64.deb","filePath":"/files/x"} )";
    return out + R"(<a href="/files/Quen-8.6.0-amd64.deb">)";
}

void BM_ManifestText(benchmark::State& state) {
    const auto text = page(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto info = update::read_manifest(text, "8.5.0", update::kProductPage, false);
        // Finding no installer is an error, so a fast run that missed the link at the end does not
        // pass as a result.
        if (!info.installer)
            state.SkipWithError("no installer");
        benchmark::DoNotOptimize(info);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Two sizes show how the time grows: if it is linear, both report about the same bytes per second.
BENCHMARK(BM_ManifestText)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
