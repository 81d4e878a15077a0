// The KBOX answer cache handing out a 1 MB answer against a deep copy of it, and the strict
// Radio Browser reader against nlohmann's plain parse of the same text.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "radio/kbox.hpp"
#include "radio/radio.hpp"

namespace {

using namespace std::chrono_literals;

// The size is tested before each film, so the text ends up at least `bytes` long, over by no more
// than one film and the closing brackets. Doubled braces in the format string come out as single
// ones.
std::string films_text(std::size_t bytes) {
    std::string text = R"({"shows": [], "films": [)";
    for (int i = 0; text.size() < bytes; ++i) {
        text += fmt::format(R"({}{{"title": "Film number {}", "videoId": "vid{:08}", )"
                            R"("duration": {}, "year": 2001, "no": {}, )"
                            R"("thumbnail": "https://img.example/{}.jpg"}})",
                            i ? "," : "", i, i, 5400 + i, i, i);
    }
    return text + "]}";
}

// Argument 0 is the comma, empty for the first station, and argument 1 the station's number.
// Padded to twelve digits it completes a well-formed UUID: station 42 ends in 000000000042. Some
// fields are null, so the strict reader meets those too.
std::string rb_text(int stations) {
    std::string text = "[";
    for (int i = 0; i < stations; ++i) {
        text += fmt::format(
            R"({0}{{"changeuuid": "c{1}", "stationuuid": "9617a958-0601-11e8-ae97-{1:012}",)"
            R"( "serveruuid": null, "name": "Station {1} FM", "url": "http://s{1}.example/live",)"
            R"( "url_resolved": "https://s{1}.example/live.mp3", "homepage": "https://s{1}.example/",)"
            R"( "favicon": "https://s{1}.example/icon.png", "tags": "pop,news,talk",)"
            R"( "country": "The Republic Of Korea", "countrycode": "KR", "iso_3166_2": null,)"
            R"( "state": "Seoul", "language": "korean", "languagecodes": "ko", "votes": {1},)"
            R"( "lastchangetime": "2024-01-01 00:00:00", "codec": "MP3", "bitrate": 128,)"
            R"( "hls": 0, "lastcheckok": 1, "clickcount": {1}, "clicktrend": -1,)"
            R"( "ssl_error": 0, "geo_lat": null, "geo_long": null, "has_extended_info": false}})",
            i ? "," : "", i);
    }
    return text + "]";
}

void BM_CachedAnswerHandedOut(benchmark::State& state) {
    auto kbox = std::make_shared<kbox::KboxState>();
    auto answer = kbox::parse_answer("/films", films_text(1 << 20));
    if (!answer) {
        state.SkipWithError("parse failed");
        return;
    }
    // Puts the answer in the cache by hand. The key must be the one get_cached forms for this path
    // without parameters, the path and a bare "?", and the time is taken from the state's own
    // clock, so the entry is fresh under the 600 s limit.
    kbox->answers["/films?"] = {kbox->now(), *answer};
    kbox::Answer out;
    auto done = [&](kbox::Result<kbox::Answer> r) { out = std::move(*r); };
    for (auto _ : state) {
        kbox::get_cached(kbox, 600s, "/films", {}, done);
        benchmark::DoNotOptimize(out.get());
    }
}
BENCHMARK(BM_CachedAnswerHandedOut);

// The first star opens the parse result, the second follows the answer to its JSON, so each pass
// copies the whole tree and not just the handle.
void BM_DeepCopyOfTheAnswer(benchmark::State& state) {
    auto answer = kbox::parse_answer("/films", films_text(1 << 20));
    for (auto _ : state) {
        kbox::Json copy = **answer;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_DeepCopyOfTheAnswer)->Unit(benchmark::kMicrosecond);

void BM_ParseRbList(benchmark::State& state) {
    const std::string text = rb_text(5000);
    for (auto _ : state) {
        // The count is checked so that a reader which turns stations away cannot pass for a fast
        // one.
        auto list = radio::parse_rb_list(text);
        if (!list || list->size() != 5000)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRbList)->Unit(benchmark::kMillisecond);

// Builds the general JSON tree from text made by the same rb_text call, so the bytes per second
// compare directly with BM_ParseRbList.
void BM_NlohmannParseOfTheSameText(benchmark::State& state) {
    const std::string text = rb_text(5000);
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseOfTheSameText)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
