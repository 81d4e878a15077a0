// Podcast figures: the feed reader against pugixml's bare parse of the same bytes, and loading
// and saving a podcasts.json of 100 shows of 300 episodes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <pugixml.hpp>
#include <stdlib.h>

#include "podcast/podcast.hpp"

namespace {

namespace fs = std::filesystem;

// About 5 MB: 3,000 items with HTML descriptions, dates and durations.
const std::string& large_feed() {
    static const std::string feed = [] {
        std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel>
<title>Bench</title><itunes:author>Host</itunes:author><description>Notes</description>)";
        std::string text(1300, 'x');
        for (int i = 0; i < 3000; ++i)
            out += fmt::format(
                "<item><title>Episode {0} &amp; more</title><guid>id-{0}</guid>"
                "<pubDate>Tue, 02 Jan 2024 {1:02}:{2:02}:00 +0900</pubDate>"
                "<itunes:duration>1:{2:02}:03</itunes:duration>"
                "<description><![CDATA[<p>Part {0}</p><p>{3}</p>]]></description>"
                "<enclosure url=\"https://cdn.test/{0}.mp3\" type=\"audio/mpeg\"/></item>\n",
                i, i % 24, i % 60, text);
        return out + "</channel></rss>";
    }();
    return feed;
}

void BM_ParseRss(benchmark::State& state) {
    const auto& feed = large_feed();
    for (auto _ : state) {
        auto parsed = podcast::parse_rss(feed);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_ParseRss)->Unit(benchmark::kMillisecond);

void BM_PugixmlLoadBuffer(benchmark::State& state) {
    const auto& feed = large_feed();
    for (auto _ : state) {
        pugi::xml_document doc;
        auto result = doc.load_buffer(feed.data(), feed.size());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_PugixmlLoadBuffer)->Unit(benchmark::kMillisecond);

podcast::PodcastDb large_db() {
    podcast::PodcastDb db;
    for (int s = 0; s < 100; ++s) {
        podcast::Show show;
        show.feed_url = fmt::format("https://feeds.test/{}.xml", s);
        show.title = fmt::format("Show {}", s);
        show.description = std::string(400, 'd');
        for (int e = 0; e < 300; ++e) {
            show.episodes.push_back({fmt::format("{}-{}", s, e), fmt::format("Episode {}", e),
                                     std::string(300, 'e'), 1'700'000'000'000 + e, 3723.5,
                                     fmt::format("https://cdn.test/{}/{}.mp3", s, e)});
            if (e % 10 == 0)
                db.states[show.feed_url][show.episodes.back().id] = {true, 12.5, 5, "f.mp3", false};
        }
        db.shows.push_back(std::move(show));
    }
    return db;
}

void BM_SavePodcasts(benchmark::State& state) {
    auto db = large_db();
    std::size_t size = 0;
    for (auto _ : state) {
        auto text = podcast::document_text(db);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SavePodcasts)->Unit(benchmark::kMillisecond);

void BM_LoadPodcasts(benchmark::State& state) {
    auto text = podcast::document_text(large_db());
    for (auto _ : state) {
        auto db = podcast::read_document(text);
        benchmark::DoNotOptimize(db);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadPodcasts)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
