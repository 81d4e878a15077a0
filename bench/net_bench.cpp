// Loopback throughput of one large download, and many small requests with and without
// connection reuse.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <vector>

#include "net/http.hpp"
#include "online/tool.hpp"
#include "online/ytdlp.hpp"
#include "support/http_server.hpp"

namespace {

// Every benchmark but the status one starts a local test server, so the transfers stay on the
// loopback interface. Downloads check the received size on each pass and report an error if it is
// wrong. Two benchmarks fetch the same size of asset and differ in when the digest is computed,
// and the small requests share one routine that differs only in a header. The status benchmark
// uses no server and holds the install lock in a second thread.
constexpr std::uint64_t kLarge = 1ull << 30;

std::shared_ptr<net::Client> make_client() {
    net::ClientConfig config;
    config.total_timeout = std::chrono::milliseconds(0);
    config.gzip = false;
    return *net::Client::build(config);
}

void BM_LargeDownload(benchmark::State& state) {
    testnet::Server server;
    server.generated("/large", kLarge);
    auto client = make_client();
    net::Request request;
    request.url = server.url("/large");
    std::uint64_t total = 0;
    for (auto _ : state) {
        std::uint64_t received = 0;
        // Counts the bytes and drops them, so the rate does not include storing a gigabyte. The
        // counter starts at zero in each pass, while the total adds up over all of them.
        net::Sink sink{nullptr, [&](std::string_view data) {
                           received += data.size();
                           return true;
                       }};
        auto out = client->perform(request, sink);
        if (!out || received != kLarge)
            state.SkipWithError("download failed");
        total += received;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
// Two passes are fixed because each moves 1 GiB. Real time is used since much of a transfer is
// spent waiting or in the server, which the CPU time of this thread does not show.
BENCHMARK(BM_LargeDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The tools' install path: the whole asset in memory with its digest, which is worked out
// while the asset arrives.
void BM_ToolDownloadAndHash(benchmark::State& state) {
    constexpr std::uint64_t kAsset = 200ull << 20;
    testnet::Server server;
    server.generated("/asset", kAsset);
    ytdlp::Tools tools;
    tools.http = ytdlp::client();
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto body = ytdlp::download(tools, server.url("/asset"), nullptr);
        // A SHA-256 digest is 32 bytes, hence 64 hex digits; any other length means the digest is
        // not complete.
        if (!body || body->bytes.size() != kAsset || body->sha256.size() != 64)
            state.SkipWithError("download failed");
        total += kAsset;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_ToolDownloadAndHash)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same asset collected first and hashed afterwards, as the install path once did.
void BM_ToolDownloadThenHash(benchmark::State& state) {
    constexpr std::uint64_t kAsset = 200ull << 20;
    testnet::Server server;
    server.generated("/asset", kAsset);
    auto client = ytdlp::client();
    net::Request request;
    request.url = server.url("/asset");
    // The whole body is collected in memory, so the limit is set to exactly the asset's size.
    request.max_body = kAsset;
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto answer = client->perform(request);
        if (!answer || answer->body.size() != kAsset)
            state.SkipWithError("download failed");
        // Hashing sits inside the timed loop, so the result can be compared directly with the
        // benchmark that hashes during the download.
        benchmark::DoNotOptimize(ytdlp::sha256_hex(answer->body));
        total += kAsset;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_ToolDownloadThenHash)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// ytdlp_status while an install holds the lock: it only tries the lock and reads one file.
void BM_YtdlpStatusWhileBusy(benchmark::State& state) {
    ytdlp::Tools tools;
    tools.dir = std::filesystem::temp_directory_path() / "quen-bench-status" / "bin";
    std::filesystem::create_directories(tools.dir);
    ytdlp::write_ytdlp_meta(tools.dir, {"2025.06.30", 1});
    // Two signals tie the threads together: one reports that the lock is taken, the other tells
    // the holder to let go.
    std::promise<void> release;
    std::promise<void> held;
    std::thread holder([&] {
        std::lock_guard hold(ytdlp::ytdlp_lock());
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait the first status calls could run before the holder has the lock and report
    // that nothing is busy.
    held.get_future().wait();
    std::vector<double> micros;
    for (auto _ : state) {
        auto begun = std::chrono::steady_clock::now();
        auto status = ytdlp::ytdlp_status(tools);
        // Each call is timed on its own, because a percentile cannot be worked out from the
        // average the library reports.
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun)
                .count());
        if (status["busy"] != true)
            state.SkipWithError("not busy");
    }
    // Lets the holder finish only after the last measurement. The join has to follow before the
    // promises go out of scope, as the thread uses them by reference.
    release.set_value();
    holder.join();
    std::sort(micros.begin(), micros.end());
    // With 2,000 samples the index is 2000 * 99 / 100 = 1980, so 19 samples lie above the reported
    // one.
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_YtdlpStatusWhileBusy)->Iterations(2000);

void small_requests(benchmark::State& state, bool reuse) {
    testnet::Server server;
    server.text("/small", "{\"ok\":true}", "application/json");
    auto client = make_client();
    net::Request request;
    request.url = server.url("/small");
    // The header asks for the connection to be closed after each answer, which forces a new one
    // for the next request.
    if (!reuse)
        request.headers = {{"Connection", "close"}};
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i)
            if (!client->perform(request))
                state.SkipWithError("request failed");
    }
    // The server's own count shows whether connections were really reused, independent of the
    // timing.
    state.counters["connections"] = static_cast<double>(server.connections());
    // Each pass makes 200 requests, so the item rate reads as requests per second.
    state.SetItemsProcessed(state.iterations() * 200);
}

void BM_SmallRequestsReused(benchmark::State& state) {
    small_requests(state, true);
}
void BM_SmallRequestsNewConnection(benchmark::State& state) {
    small_requests(state, false);
}
BENCHMARK(BM_SmallRequestsReused)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallRequestsNewConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
