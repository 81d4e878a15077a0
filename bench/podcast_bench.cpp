// Podcast figures: the feed reader against pugixml's bare parse of the same bytes, and loading
// and saving a podcasts.json of 100 shows of 300 episodes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>
#include <stdlib.h>

#include "base/rt.hpp"
#include "podcast/podcast.hpp"
#include "podcast/podcast_dl.hpp"
#include "shell/fake.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;

// About 5 MB: 3,000 items with HTML descriptions, dates and durations.
const std::string& large_feed() {
    // Built once, on the first call, and handed out by reference. The two parse benchmarks call
    // this before their loops, so building the text stays out of their timing and both read the
    // very same bytes.
    static const std::string feed = [] {
        std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel>
<title>Bench</title><itunes:author>Host</itunes:author><description>Notes</description>)";
        // Filler of 1,300 bytes plus roughly 300 of markup per item, times 3,000, gives the 5 MB.
        // Hours and minutes are remainders of the item number and so stay in range: item 61 is
        // dated 13:01 and has the duration 1:01:03.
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
    // Bytes per second, counted here as in the pugixml benchmark, so the two rates can be set side
    // by side.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_ParseRss)->Unit(benchmark::kMillisecond);

// The floor for the feed reader: the XML tree alone, with nothing taken out of it. load_buffer
// works on its own copy and leaves the shared feed unchanged; the document is made anew in each
// pass, so allocating and freeing the tree are part of the time.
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

// Episode ids carry the show's number, as in "7-42" for episode 42 of show 7, so they are unique
// over the whole document and not just within a show.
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
            // Episodes 0, 10 ... 290 get a saved state, 30 a show and 3,000 in all. The key is the
            // id of the episode just appended, so this has to follow the push_back.
            if (e % 10 == 0)
                db.states[show.feed_url][show.episodes.back().id] = {true, 12.5, 5, "f.mp3", false};
        }
        // Moved only now, because the states above are filed under the show's feed_url.
        db.shows.push_back(std::move(show));
    }
    return db;
}

// The document is built before the loop, so what is timed is turning it into text.
void BM_SavePodcasts(benchmark::State& state) {
    auto db = large_db();
    std::size_t size = 0;
    for (auto _ : state) {
        auto text = podcast::document_text(db);
        // Kept outside the loop because the text is gone at the end of each pass and the counter
        // is set after the last.
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SavePodcasts)->Unit(benchmark::kMillisecond);

// The input comes from document_text itself, so the reader gets the form that the program writes,
// and a change of format needs no change here.
void BM_LoadPodcasts(benchmark::State& state) {
    auto text = podcast::document_text(large_db());
    for (auto _ : state) {
        auto db = podcast::read_document(text);
        benchmark::DoNotOptimize(db);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadPodcasts)->Unit(benchmark::kMillisecond);

// ---- Refresh of every show and the episode download -----------------------------------

// About 50 KB: 20 items with 2 KB descriptions.
std::string feed_of(int n) {
    std::string out =
        fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" )"
                    R"(xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel>)"
                    "<title>Show {}</title><description>Notes</description>",
                    n);
    // 20 items of 2,300 bytes make 46,000; the markup brings the feed to about 50 KB.
    const std::string text(2300, 'x');
    // Item 7 of feed 42 gets the guid 42-7 and the time 10:07:00. With the feed's number in it, no
    // guid occurs in two feeds. The item number is also the minute, so more than 60 items would
    // give invalid dates.
    for (int i = 0; i < 20; ++i)
        out += fmt::format("<item><title>Episode {0}</title><guid>{1}-{0}</guid>"
                           "<pubDate>Tue, 02 Jan 2024 10:{0:02}:00 +0900</pubDate>"
                           "<description><![CDATA[<p>{2}</p>]]></description>"
                           "<enclosure url=\"https://cdn.test/{1}/{0}.mp3\" "
                           "type=\"audio/mpeg\"/></item>\n",
                           i, n, text);
    return out + "</channel></rss>";
}

// Ten feed servers, each answering its ten feeds after 50 ms.
struct FeedServers {
    static constexpr int kServers = 10;
    static constexpr int kFeeds = 100;
    std::vector<std::unique_ptr<testnet::Server>> servers;
    std::vector<std::string> urls;
    FeedServers() {
        for (int s = 0; s < kServers; ++s) {
            auto server = std::make_unique<testnet::Server>();
            // Each server has the same handler and could answer for any number; which feeds it
            // really gets is settled by the URLs below.
            server->handle(R"(/feed/(\d+)\.xml)", [](const httplib::Request& req,
                                                     httplib::Response& res) {
                // Stands for a remote server's delay. Fetched one by one, 100 feeds spend at least
                // 5 s a pass in these waits; requests that overlap share them.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                res.set_content(feed_of(std::stoi(req.matches[1].str())), "application/rss+xml");
            });
            servers.push_back(std::move(server));
        }
        // Feeds are dealt out in turn: feed 37 goes to server 7 as /feed/37.xml. The count divides
        // evenly, so each server has ten.
        for (int f = 0; f < kFeeds; ++f)
            urls.push_back(servers[f % kServers]->url(fmt::format("/feed/{}.xml", f)));
    }
};

// Used by both feed benchmarks, so they run with the same client settings and differ in how the
// feeds are asked for.
std::shared_ptr<net::Client> feed_client() {
    net::ClientConfig config;
    config.total_timeout = std::chrono::seconds(30);
    return *net::Client::build(config);
}

// The process id keeps two runs at the same time apart, the name two benchmarks of one run.
// Anything left under that name is removed first, so the caller starts with an empty folder, which
// it has to remove itself.
fs::path bench_dir(const char* name) {
    auto dir = fs::temp_directory_path() / fmt::format("quen-bench-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The refresh of 100 subscribed shows: every feed asked for at once, each parsed as it comes.
void BM_RefreshAll100Feeds(benchmark::State& st) {
    // Declared ahead of the state, so the servers outlive it and its client.
    FeedServers feeds;
    const auto dir = bench_dir("refresh");
    {
        auto state = podcast::load_state(dir);
        state->client = feed_client(); // closes its connections before the servers stop
        state->store->with_document([&](podcast::PodcastDb& db) {
            for (const auto& url : feeds.urls) {
                podcast::Show show;
                show.feed_url = url;
                show.title = url;
                db.shows.push_back(std::move(show));
            }
        });
        std::size_t shows = 0;
        for (auto _ : st) {
            // A promise can be fulfilled only once, so each pass has its own. The callback holds
            // it by reference; waiting for the result below keeps it alive until the callback has
            // delivered, and makes the pass last as long as the refresh.
            std::promise<podcast::Refreshed> done;
            podcast::refresh_all(state,
                                 [&](podcast::Refreshed r) { done.set_value(std::move(r)); });
            shows = done.get_future().get().items.size();
        }
        st.counters["shows"] = static_cast<double>(shows);
        state->client.reset();
    }
    // Comes after the inner block, when this function has let go of the state that was loaded from
    // the folder.
    fs::remove_all(dir);
}
// Wall time, since the work is mostly waiting and done off this thread; the thread's CPU time
// would show little of it.
BENCHMARK(BM_RefreshAll100Feeds)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same 100 feeds fetched and parsed one after another.
void BM_Fetch100FeedsOneByOne(benchmark::State& st) {
    FeedServers feeds;
    auto client = feed_client();
    std::size_t items = 0;
    for (auto _ : st) {
        // Started afresh in each pass, so the counter gives the episodes of one pass, 2,000 if all
        // 20 items of each feed are read, and not a running sum.
        items = 0;
        for (const auto& url : feeds.urls) {
            net::Request request;
            request.url = url;
            auto answer = client->perform(request);
            // Failures are reported as errors, so that a pass cut short is not taken for a quick
            // one.
            if (!answer) {
                st.SkipWithError("fetch failed");
                break;
            }
            auto feed = podcast::parse_rss(answer->body);
            if (!feed) {
                st.SkipWithError("parse failed");
                break;
            }
            items += feed->episodes.size();
        }
    }
    st.counters["episodes"] = static_cast<double>(items);
    client.reset();
}
BENCHMARK(BM_Fetch100FeedsOneByOne)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// 512 MiB, or 536,870,912 bytes; the size served, and the size both download benchmarks check for.
constexpr std::uint64_t kEpisode = 512ull << 20;

// The reference: the same transfer on the download client into a sink that only counts.
void BM_LargeDownload(benchmark::State& st) {
    testnet::Server server;
    server.generated("/episode.mp3", kEpisode);
    // The download's own client settings, so the gap to BM_EpisodeDownload is not one of
    // configuration.
    auto client = *net::Client::build(podcast_dl::client_config());
    net::Request request;
    request.url = server.url("/episode.mp3");
    std::uint64_t total = 0;
    for (auto _ : st) {
        std::uint64_t received = 0;
        net::Sink sink{nullptr, [&](std::string_view data) {
                           received += data.size();
                           return true;
                       }};
        // Success alone is not enough: the byte count must match too, or a short transfer would
        // raise the rate.
        if (!client->perform(request, sink) || received != kEpisode)
            st.SkipWithError("download failed");
        total += received;
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(total));
    client.reset();
}
BENCHMARK(BM_LargeDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A 512 MiB episode into its file in the show's folder, as the page's download runs it.
void BM_EpisodeDownload(benchmark::State& st) {
    testnet::Server server;
    server.generated("/episode.mp3", kEpisode);
    const auto dir = bench_dir("episode");
    {
        shell::FakeApp app;
        auto state = podcast::load_state(dir);
        // download_episode is given the app and two keys, so the state that holds the show has to
        // be managed by the app before the first call.
        app.states().manage(state);
        const std::string feed = "https://feeds.test/bench.xml";
        const std::string url = server.url("/episode.mp3");
        state->store->with_document([&](podcast::PodcastDb& db) {
            podcast::Show show;
            show.feed_url = feed;
            show.title = "Bench";
            // All 16 episodes share one URL but have their own ids, and each pass downloads the
            // next: e0, e1, e2. The number of iterations must not go above 16, or the ids run out.
            for (int i = 0; i < 16; ++i)
                show.episodes.push_back({fmt::format("e{}", i), "Episode", "", 0, 0, url});
            db.shows.push_back(std::move(show));
        });
        int n = 0;
        std::uint64_t total = 0;
        for (auto _ : st) {
            const auto id = fmt::format("e{}", n++);
            if (!podcast_dl::download_episode(app, feed, id))
                st.SkipWithError("download failed");
            // Checking and deleting the file are kept out of the measured time.
            st.PauseTiming();
            const auto file = podcast_dl::show_dir(*state->download_dir, feed) /
                              podcast_dl::episode_file_name(id, url);
            // With an error code, file_size does not throw for a missing file but returns the
            // largest value of its type, which differs from kEpisode, so that case is reported as
            // a wrong size as well.
            std::error_code ec;
            if (fs::file_size(file, ec) != kEpisode)
                st.SkipWithError("wrong file size");
            // Deleted in every pass, so the finished episodes do not pile up at 512 MiB each.
            fs::remove(file, ec);
            st.ResumeTiming();
            total += kEpisode;
        }
        st.SetBytesProcessed(static_cast<std::int64_t>(total));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_EpisodeDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
