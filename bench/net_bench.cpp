// Loopback throughput of one large download, and many small requests with and without
// connection reuse.
#include <benchmark/benchmark.h>

#include "net/http.hpp"
#include "support/http_server.hpp"

namespace {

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
BENCHMARK(BM_LargeDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void small_requests(benchmark::State& state, bool reuse) {
    testnet::Server server;
    server.text("/small", "{\"ok\":true}", "application/json");
    auto client = make_client();
    net::Request request;
    request.url = server.url("/small");
    if (!reuse)
        request.headers = {{"Connection", "close"}};
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i)
            if (!client->perform(request))
                state.SkipWithError("request failed");
    }
    state.counters["connections"] = static_cast<double>(server.connections());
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
