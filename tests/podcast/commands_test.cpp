// Subscriptions, episode lists, the partner's podcast list and podcast search through the
// dispatcher, against loopback stand-ins for feeds, KBOX and iTunes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/hash.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "podcast/podcast_dl.hpp"
#include "shell/fake.hpp"
#include "support/dispatch.hpp"
#include "support/heap.hpp"
#include "tests/radio/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ordered = nlohmann::ordered_json;
using testnet::Server;

// The id doubles as title, guid and audio file name, so a test can tell from any of them which
// item it got back. The description is HTML escaped inside XML: a feed reader first sees "<p>About
// b</p>", and the commands are expected to answer with plain "About b".
std::string rss_item(std::string_view id, std::string_view date, std::string_view duration = "60") {
    return fmt::format(R"(<item><title>Ep {0}</title><guid>{0}</guid><pubDate>{1}</pubDate>
      <itunes:duration>{2}</itunes:duration><description>&lt;p&gt;About {0}&lt;/p&gt;</description>
      <enclosure url="https://cdn.test/{0}.mp3"/></item>)",
                       id, date, duration);
}

// Title and items go in unescaped, so both must already be valid XML. The itunes prefix is
// declared here because the items built by rss_item use it for their duration.
std::string rss_feed(std::string_view title, const std::string& items) {
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel>
<title>{}</title><itunes:author>Host</itunes:author><description>About the show</description>
<itunes:image href="https://img.test/s.jpg"/>{}</channel></rss>)",
                       title, items);
}

// Three items but only two episodes: the last one repeats guid "a" with an older date and another
// duration. The feed order is oldest first for the two distinct ones, so a newest-first answer has
// to come from sorting.
const std::string kTwoItems = rss_item("a", "Mon, 01 Jan 2024 00:00:00 GMT", "1:02:03") +
                              rss_item("b", "Wed, 03 Jan 2024 00:00:00 GMT", "NaN") +
                              rss_item("a", "Sun, 31 Dec 2023 00:00:00 GMT");

// Each test gets its own folder, state and loopback servers, and drives the code through the
// dispatcher as the app would. Tests also reach into state_ directly, to set up stored data that
// no command would produce and to check what a command left behind.
class Podcasts : public ::testing::Test {
  protected:
    // The state is loaded from the empty folder first, then its partner, client, iTunes address
    // and clock are swapped for local ones. This has to be done before the first command runs, or
    // that command would use the defaults.
    Podcasts() {
        static std::atomic<int> counter{0};
        // The process id keeps parallel test processes apart and the counter keeps fixtures within
        // one process apart. A process id can be reused, hence the removal of any leftover folder
        // before creating it.
        dir_ = fs::temp_directory_path() /
               ("quen-podcast-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        state_ = podcast::load_state(dir_);
        state_->kbox = radiotest::kbox_state(kbox_.url(""), clock_);
        state_->client = radiotest::own_client();
        state_->itunes_base = itunes_.url("");
        // The lambda holds a bare this, so the state must not ask for the time once the fixture is
        // gone. The value is read afresh on each call, which lets a test move the clock between
        // two commands.
        state_->now = [this] { return now_.load(); };
        app_.states().manage(state_);
        app_.states().manage(state_->kbox);
        dispatcher_.bind(podcast::kCommands);
        dispatcher_.bind(radio::kCommands);
        feeds_.text("/feed.xml", rss_feed("Show", kTwoItems), "application/rss+xml");
    }
    ~Podcasts() override { fs::remove_all(dir_); }

    testcall::Answer<Ordered> call(const std::string& command,
                                   lib::Json body = lib::Json::object()) {
        return testcall::call<Ordered>(dispatcher_, command, std::move(body));
    }
    // A failed command is recorded but does not stop the test, and whatever value the answer holds
    // is returned. Tests that index into the result therefore check its size with ASSERT first.
    Ordered ok(const std::string& command, lib::Json body = lib::Json::object()) {
        auto answer = call(command, std::move(body));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.error;
        return answer.value;
    }
    // The mirror of ok(): success is the recorded failure, and the error text is handed back for
    // comparison.
    std::string error(const std::string& command, lib::Json body) {
        auto answer = call(command, std::move(body));
        EXPECT_FALSE(answer.ok) << command;
        return answer.error;
    }
    // A snapshot, detached from the store. Later commands do not show in it, so a test calls this
    // again after each step, or keeps one copy to compare before and after.
    podcast::PodcastDb db() { return state_->store->copy(); }

    radiotest::Environment environment_;
    radiotest::ManualClock clock_;
    Server feeds_, kbox_, itunes_;
    fs::path dir_;
    std::shared_ptr<podcast::PodcastState> state_;
    // Milliseconds since the epoch, in January 2027, so later than every date in kTwoItems. It is
    // atomic because commands may read the time on another thread while the test owns the value.
    std::atomic<std::int64_t> now_{1'800'000'000'000};
    shell::FakeApp app_;
    // Declared last, so it is destroyed first, before the app it refers to and the state and
    // servers its commands use.
    lib::Dispatcher dispatcher_{app_};
};

TEST_F(Podcasts, SubscribeListAndEpisodes) {
    std::string url = feeds_.url("/feed.xml");
    // The spaces and the newline must be trimmed off before the address is fetched, stored and
    // answered.
    auto show = ok("podcast_subscribe", {{"feedUrl", "  " + url + "\n"}});
    // Comparing the dumped text checks more than comparing the values would: the key order counts,
    // and so does the number type, since 1.0 and 1 are dumped differently.
    EXPECT_EQ(show.dump(), Ordered({{"feedUrl", url},
                                    {"title", "Show"},
                                    {"author", "Host"},
                                    {"artwork", "https://img.test/s.jpg"},
                                    {"description", "About the show"},
                                    {"newCount", 0},
                                    {"speed", 1.0},
                                    {"skipSilence", false},
                                    {"lastRefreshed", now_.load()},
                                    {"autoDownload", 0},
                                    {"cleanupDays", 0},
                                    {"notify", false},
                                    {"downloadCount", 0}})
                               .dump());
    EXPECT_EQ(ok("podcast_list"), Ordered::array({show}));
    EXPECT_TRUE(state_->store->dirty());

    auto episodes = ok("podcast_episodes", {{"feedUrl", url}});
    EXPECT_EQ(feeds_.hits("/feed.xml"), 1u); // fresh: no second fetch
    ASSERT_EQ(episodes.size(), 2u);
    // The newest episode comes first although the feed lists it second: 3 January 2024 is
    // 1,704,240,000,000 ms. Its duration "NaN" is answered as 0.0, and the paragraph tags are gone
    // from the description.
    EXPECT_EQ(episodes[0].dump(), Ordered({{"id", "b"},
                                           {"feedUrl", url},
                                           {"title", "Ep b"},
                                           {"description", "About b"},
                                           {"pubDate", 1'704'240'000'000},
                                           {"duration", 0.0},
                                           {"audioUrl", "https://cdn.test/b.mp3"},
                                           {"played", false},
                                           {"position", 0.0}})
                                      .dump());
    EXPECT_EQ(episodes[1]["id"], "a");
    // 1:02:03 is 3600 + 120 + 3 = 3723 seconds. With the date below, it shows that the first of
    // the two items with guid "a" was kept; the repeated one has 60 seconds and the date 31
    // December 2023.
    EXPECT_EQ(episodes[1]["duration"], 3723.0);
    EXPECT_EQ(episodes[1]["pubDate"], 1'704'067'200'000);
}

TEST_F(Podcasts, ResubscribeKeepsSettingsAndStates) {
    std::string url = feeds_.url("/feed.xml");
    ok("podcast_subscribe", {{"feedUrl", url}});
    // The values differ from those a fresh subscription gets, so a show rebuilt from scratch would
    // be noticed field by field.
    state_->store->with_document([&](podcast::PodcastDb& d) {
        auto& s = d.shows[0];
        s.speed = 1.5;
        s.notify = true;
        s.auto_download = 2;
        s.cleanup_days = 3;
        s.skip_silence = true;
        // 5 ms after the epoch is before both episodes. Episode a is left out of newCount only by
        // its played flag, so losing the stored states would give 2 instead of 1.
        s.last_listed = 5;
        d.states[url]["a"].played = true;
    });
    now_ += 1000;
    // The leading space checks that the address is trimmed before the lookup; an untrimmed
    // comparison would add a second show.
    auto again = ok("podcast_subscribe", {{"feedUrl", " " + url}});
    auto d = db();
    ASSERT_EQ(d.shows.size(), 1u);
    EXPECT_EQ(d.shows[0].speed, 1.5);
    EXPECT_TRUE(d.shows[0].notify);
    EXPECT_EQ(d.shows[0].auto_download, 2u);
    EXPECT_EQ(d.shows[0].cleanup_days, 3u);
    EXPECT_TRUE(d.shows[0].skip_silence);
    EXPECT_EQ(d.shows[0].last_listed, 5);
    EXPECT_TRUE(d.states[url]["a"].played);
    EXPECT_EQ(again["newCount"], 1); // b is newer than lastListed and not played
    EXPECT_EQ(again["lastRefreshed"], now_.load());
}

TEST_F(Podcasts, OverlappingSubscribesMakeOneShow) {
    std::string url = feeds_.url("/feed.xml");
    // The threads race through fetch and store for the same address. Looking for an existing show
    // and adding one must happen as one step in the store, or two threads could both find none and
    // both add theirs. They borrow url by reference, so they are joined before it goes out of
    // scope.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { ok("podcast_subscribe", {{"feedUrl", url}}); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(db().shows.size(), 1u);
}

TEST_F(Podcasts, FailedFetchesStoreNothing) {
    feeds_.status("/missing", 404);
    feeds_.text("/page.html", "<html><body>no feed</body></html>", "text/html");
    // The capture has to exist before the commands run. The caller gets a short message, while the
    // log keeps the detail: the status text for the 404, the parse failure for the HTML page.
    radiotest::LogCapture log;
    EXPECT_EQ(error("podcast_subscribe", {{"feedUrl", feeds_.url("/missing")}}),
              "Server error (404)");
    EXPECT_TRUE(log.has("404 Not Found"));
    EXPECT_EQ(error("podcast_subscribe", {{"feedUrl", feeds_.url("/page.html")}}),
              "Can't read the podcast feed");
    EXPECT_TRUE(log.has("RSS parse failed"));
    // Nothing is left after trimming, so this is refused with its own message and not as a failed
    // connection.
    EXPECT_EQ(error("podcast_subscribe", {{"feedUrl", " \t\n"}}), "The feed address is empty");
    // The partner scheme is matched in lower case only. This address is treated as an ordinary
    // one, and the expected error is that of a failed connection, not of an invalid podcast
    // address.
    EXPECT_EQ(error("podcast_subscribe", {{"feedUrl", "KBOX://podcast/1"}}),
              "Can't connect to the network");
    EXPECT_EQ(error("podcast_subscribe", {{"feedUrl", "kbox://podcast/"}}),
              "Invalid podcast address");
    // An id of ".." would step up one level in the partner's request path, so it is refused just
    // like an empty id. No request may go out for it, as the count of seen requests below
    // confirms.
    EXPECT_EQ(error("podcast_subscribe", {{"feedUrl", "kbox://podcast/.."}}),
              "Invalid podcast address");
    EXPECT_EQ(kbox_.seen().size(), 0u);
    EXPECT_TRUE(db().shows.empty());
    // A failed subscription must leave the store clean as well as empty, or it would cause a
    // needless save.
    EXPECT_FALSE(state_->store->dirty());
    EXPECT_EQ(ok("podcast_list"), Ordered::array());
}

TEST_F(Podcasts, AFeedPastThirtyTwoMebibytesIsRefused) {
    // A gzip bomb: a few kilobytes on the wire, one byte more than the cap once inflated.
    feeds_.gzip("/bomb.xml", std::string((32u << 20) + 1, ' '), "application/xml");
    // The cap counts inflated bytes: 32 MiB is 33,554,432 and this body has 33,554,433. The
    // message is that of a body that could not be read, where a body that was read but is no feed
    // gives "Can't read the podcast feed".
    EXPECT_EQ(error("podcast_subscribe", {{"feedUrl", feeds_.url("/bomb.xml")}}),
              "Couldn't read the response");
    EXPECT_TRUE(db().shows.empty());
}

TEST_F(Podcasts, GzipFeedAndLegacyEncoding) {
    feeds_.gzip("/gz.xml", rss_feed("Zipped", kTwoItems), "application/xml");
    // Only the XML declaration names the encoding; the content type does not. The four raw bytes
    // are two EUC-KR characters and must come back as UTF-8. The feed also has no items, which
    // does not prevent a subscription.
    feeds_.text("/kr.xml",
                std::string("<?xml version=\"1.0\" encoding=\"EUC-KR\"?><rss><channel><title>") +
                    "\xC7\xD1\xB1\xB9</title></channel></rss>",
                "application/xml");
    EXPECT_EQ(ok("podcast_subscribe", {{"feedUrl", feeds_.url("/gz.xml")}})["title"], "Zipped");
    EXPECT_EQ(ok("podcast_subscribe", {{"feedUrl", feeds_.url("/kr.xml")}})["title"], "한국");
}

// A feed's relative addresses are resolved against the address it was fetched from.
TEST_F(Podcasts, RelativeAddressesResolveAgainstTheFeed) {
    // The namespace address is written in another letter case than in rss_feed, yet itunes:image
    // must still be recognised.
    feeds_.text("/shows/one/feed.xml", R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/DTDs/Podcast-1.0.dtd"><channel>
<title>One</title><itunes:image href="art/cover.jpg"/>
<item><title>Ep</title><guid>e</guid><enclosure url="../media/e.mp3"/></item></channel></rss>)",
                "application/rss+xml");
    std::string url = feeds_.url("/shows/one/feed.xml");
    auto show = ok("podcast_subscribe", {{"feedUrl", url}});
    // The last path segment of the feed address is replaced: /shows/one/feed.xml with
    // art/cover.jpg gives /shows/one/art/cover.jpg. For the audio address below, ".." drops "one"
    // too, which gives /shows/media/e.mp3.
    EXPECT_EQ(show["artwork"], feeds_.url("/shows/one/art/cover.jpg"));
    auto episodes = ok("podcast_episodes", {{"feedUrl", url}});
    ASSERT_EQ(episodes.size(), 1u);
    EXPECT_EQ(episodes[0]["audioUrl"], feeds_.url("/shows/media/e.mp3"));
}

TEST_F(Podcasts, UnsubscribeRemovesShowsStatesAndFolder) {
    std::string url = feeds_.url("/feed.xml");
    ok("podcast_subscribe", {{"feedUrl", url}});
    state_->store->with_document([&](podcast::PodcastDb& d) {
        // A second row for the same address, so that removing just the first match would leave one
        // behind.
        d.shows.push_back(d.shows[0]);
        d.states[url]["a"].played = true;
    });
    fs::path folder = podcast_dl::show_dir(*state_->download_dir, url);
    fs::create_directories(folder);
    std::ofstream(folder / "x.mp3") << "x";
    // Two running downloads with the same episode id under different feeds. Only the one under the
    // removed feed may be cancelled, so the match has to include the feed address.
    auto mine = podcast_dl::register_download(*state_, url, "a");
    auto other = podcast_dl::register_download(*state_, "https://other", "a");

    // Unlike subscribing, unsubscribing does not trim. The trailing space matches nothing, and the
    // command still succeeds with null while shows and downloads stay untouched.
    EXPECT_TRUE(ok("podcast_unsubscribe", {{"feedUrl", url + " "}}).is_null());
    EXPECT_EQ(db().shows.size(), 2u); // compared untrimmed
    EXPECT_FALSE(mine->cancel);

    EXPECT_TRUE(ok("podcast_unsubscribe", {{"feedUrl", url}}).is_null());
    EXPECT_TRUE(db().shows.empty());
    EXPECT_FALSE(db().states.contains(url));
    EXPECT_TRUE(mine->cancel);
    EXPECT_FALSE(other->cancel);
    EXPECT_FALSE(fs::exists(folder));

    (void)state_->store->save();
    // An address that was never subscribed is no error. The store is expected to be dirty
    // afterwards even though there was no show to remove.
    EXPECT_TRUE(ok("podcast_unsubscribe", {{"feedUrl", "https://never"}}).is_null());
    EXPECT_TRUE(state_->store->dirty());
}

TEST_F(Podcasts, EpisodesFreshForTenMinutes) {
    std::string url = feeds_.url("/feed.xml");
    ok("podcast_subscribe", {{"feedUrl", url}});
    std::int64_t refreshed = now_;
    // One millisecond short of ten minutes, so the stored list is answered without a fetch. The
    // limit itself already counts as stale: 600,000 ms further down leads to a second request.
    now_ = refreshed + 599'999;
    ok("podcast_episodes", {{"feedUrl", url}, {"opened", true}});
    EXPECT_EQ(feeds_.hits("/feed.xml"), 1u);
    // Two separate times: opening the list moves last_listed, while last_refreshed moves only when
    // the feed was really fetched.
    EXPECT_EQ(db().shows[0].last_listed, now_.load());
    EXPECT_EQ(db().shows[0].last_refreshed, refreshed);
    now_ = refreshed + 600'000;
    ok("podcast_episodes", {{"feedUrl", url}});
    EXPECT_EQ(feeds_.hits("/feed.xml"), 2u);
    EXPECT_EQ(db().shows[0].last_refreshed, now_.load());
    // The last refresh is at refreshed + 600,000, so the age comes out as -1,600,000 ms. A signed
    // "less than ten minutes" test accepts that; an absolute or unsigned difference would fetch
    // again.
    now_ = refreshed - 1'000'000; // a clock set back: still fresh
    ok("podcast_episodes", {{"feedUrl", url}});
    EXPECT_EQ(feeds_.hits("/feed.xml"), 2u);
}

TEST_F(Podcasts, OnlyAnOpenedListMarksItsEpisodesSeen) {
    std::string url = feeds_.url("/feed.xml");
    ok("podcast_subscribe", {{"feedUrl", url}});
    const std::int64_t subscribed = db().shows[0].last_listed;
    now_ += 1'000;
    ok("podcast_episodes", {{"feedUrl", url}}); // a preload, from the stored list
    // The age is now 701,000 ms, past the ten minutes, so this call goes to the feed. A fetch
    // without opened must still leave last_listed alone, or new episodes would lose their mark
    // before anyone saw them.
    now_ += 700'000;
    ok("podcast_episodes", {{"feedUrl", url}, {"opened", false}}); // a reload, from the feed
    EXPECT_EQ(feeds_.hits("/feed.xml"), 2u);
    EXPECT_EQ(db().shows[0].last_listed, subscribed);
    ok("podcast_episodes", {{"feedUrl", url}, {"opened", true}});
    EXPECT_EQ(db().shows[0].last_listed, now_.load());
}

TEST_F(Podcasts, EpisodesFallBackToTheStoredList) {
    // The answer for this path can be changed later, so the same address can work for the
    // subscription and fail afterwards.
    radiotest::Scripted feed(feeds_, "/flaky.xml");
    feed.set(200, rss_feed("Flaky", kTwoItems), "application/xml");
    std::string url = feeds_.url("/flaky.xml");
    ok("podcast_subscribe", {{"feedUrl", url}});
    feed.set(503);
    // Past the ten minutes, otherwise the stored list would be answered without trying the feed
    // and the 503 would not be met.
    now_ += 700'000;
    radiotest::LogCapture log;
    auto episodes = ok("podcast_episodes", {{"feedUrl", url}, {"opened", true}});
    EXPECT_EQ(episodes.size(), 2u);
    EXPECT_TRUE(log.has(fmt::format("episodes {}: Server error (503); using cache", url)));
    // The stored list was shown to the user, so it counts as opened. last_refreshed keeps the time
    // of the last good fetch, so the next call tries the feed again.
    EXPECT_EQ(db().shows[0].last_listed, now_.load());
    EXPECT_EQ(db().shows[0].last_refreshed, now_.load() - 700'000);

    // No stored episodes: the failure is the answer and nothing changes.
    state_->store->with_document([](podcast::PodcastDb& d) { d.shows[0].episodes.clear(); });
    auto before = db();
    // The clock has not moved, but the failed fetch left the show stale, so the feed is asked once
    // more. Comparing the whole database shows that the error path wrote nothing.
    EXPECT_EQ(error("podcast_episodes", {{"feedUrl", url}}), "Server error (503)");
    EXPECT_EQ(db(), before);
}

TEST_F(Podcasts, PreviewStoresNothing) {
    std::string items;
    // The dates are one second apart and rise with the index: e0 is at 00:00:00 and e399 at
    // 00:06:39. The newest episode is therefore the last in the document.
    for (int i = 0; i < 400; ++i)
        items += rss_item(fmt::format("e{}", i),
                          fmt::format("2020-01-01 00:{:02}:{:02}", i / 60, i % 60));
    feeds_.text("/big.xml", rss_feed("Big", items), "application/xml");
    feeds_.text("/rdf.xml", R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/">
<channel><title>One</title></channel>
<item><title>x</title><enclosure url="https://cdn/1.mp3"/></item></rdf:RDF>)",
                "application/xml");
    // States are keyed by feed address and episode id and need no subscribed show. Editing the
    // document this way does not mark the store dirty, which the check for a clean store below
    // relies on.
    state_->store->with_document(
        [&](podcast::PodcastDb& d) { d.states[feeds_.url("/big.xml")]["e399"].position = 42; });
    auto big = ok("podcast_episodes", {{"feedUrl", feeds_.url("/big.xml")}});
    // At most 300 episodes are answered, and they are the newest. Finding e399 in front, by its
    // position of 42, shows that sorting comes before the cut; taking the first 300 in document
    // order would have lost it.
    ASSERT_EQ(big.size(), 300u);
    EXPECT_EQ(big[0]["position"], 42.0);
    auto rdf = ok("podcast_episodes", {{"feedUrl", feeds_.url("/rdf.xml")}});
    ASSERT_EQ(rdf.size(), 1u);
    // In RDF the items stand beside the channel, not inside it, and must still be found. This one
    // has no date, which is answered as 0.
    EXPECT_EQ(rdf[0]["pubDate"], 0);
    EXPECT_TRUE(db().shows.empty());
    EXPECT_FALSE(state_->store->dirty());
    // A preview has no stored list to fall back on, so the failed fetch is the answer.
    EXPECT_EQ(error("podcast_episodes", {{"feedUrl", feeds_.url("/none")}}), "Server error (404)");
}

// Twenty episode downloads from a server that sends 100 bytes every half second: a few run,
// the rest wait their turn, and every other command still answers.
TEST_F(Podcasts, CommandsAnswerWhileTwentyDownloadsTrickle) {
    constexpr int kDownloads = 20;
    dispatcher_.bind(podcast_dl::kCommands);
    // Declared before the server whose handler borrows it, so it outlives that server on every way
    // out of the test.
    std::atomic<bool> stop{false};
    Server episodes;
    episodes.handle(R"(/ep/\d+\.mp3)", [&stop](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("audio/mpeg",
                                         [&stop](std::size_t, httplib::DataSink& sink) {
                                             // Returning false ends the response. Without this way
                                             // out a handler would go on sending as long as its
                                             // client stays connected.
                                             if (stop)
                                                 return false;
                                             std::this_thread::sleep_for(500ms);
                                             return sink.write(std::string(100, 'x').data(), 100);
                                         });
    });
    std::string items;
    for (int i = 0; i < kDownloads; ++i)
        items += fmt::format(R"(<item><guid>t{0}</guid><enclosure url="{1}"/></item>)", i,
                             episodes.url(fmt::format("/ep/{}.mp3", i)));
    feeds_.text("/slow.xml", rss_feed("Slow", items), "application/rss+xml");
    const std::string slow = feeds_.url("/slow.xml");
    ok("podcast_subscribe", {{"feedUrl", slow}});
    // The command answers once the download is registered and does not wait for it to end;
    // otherwise the first of these calls would hang on the trickling server.
    for (int i = 0; i < kDownloads; ++i)
        ok("podcast_download", {{"feedUrl", slow}, {"episodeId", fmt::format("t{}", i)}});

    auto& lanes = state_->transfers;
    // Downloads move into their lanes in the background, so the counts are polled: 4000 rounds of
    // 5 ms, at least 20 seconds, ending early at 3 running and 17 queued.
    for (int i = 0; i < 4000 && !(lanes.active() == 3 && lanes.queued() == kDownloads - 3); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(lanes.active(), 3u);
    ASSERT_EQ(lanes.queued(), static_cast<std::size_t>(kDownloads - 3));
    EXPECT_EQ(ok("podcast_downloads").size(), static_cast<std::size_t>(kDownloads));
    EXPECT_LE(episodes.seen().size(), 3u); // the queued ones have asked for nothing yet

    // Another show, and a preview: both need the blocking pool that downloads used to fill.
    feeds_.text("/other.xml", rss_feed("Other", kTwoItems), "application/rss+xml");
    auto timed = [&](const std::string& command, const std::string& path) {
        auto start = std::chrono::steady_clock::now();
        // Started without blocking and waited for with a limit, so a command stuck behind the
        // downloads becomes a failed check. get() is called only when the answer is ready, since
        // it would wait without limit otherwise.
        auto answer =
            testcall::start<Ordered>(dispatcher_, command, {{"feedUrl", feeds_.url(path)}});
        bool answered = answer.wait_for(20s) == std::future_status::ready;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        std::printf("%s with %d trickling downloads: %lld ms\n", command.c_str(), kDownloads,
                    static_cast<long long>(ms));
        EXPECT_TRUE(answered) << command;
        if (answered) {
            EXPECT_TRUE(answer.get().ok) << command;
        }
    };
    timed("podcast_subscribe", "/other.xml");
    // This address is not subscribed in this test, so the call is a preview and has to fetch the
    // feed.
    timed("podcast_episodes", "/feed.xml");

    // Queued and running downloads alike end as "cancelled".
    for (int i = 0; i < kDownloads; ++i)
        EXPECT_EQ(ok("podcast_download_cancel",
                     {{"feedUrl", slow}, {"episodeId", fmt::format("t{}", i)}}),
                  Ordered(true));
    // A cancel is only a request; the running transfers notice it a little later, so the lanes are
    // polled until they are empty.
    for (int i = 0; i < 4000 && (lanes.active() > 0 || lanes.queued() > 0); ++i)
        std::this_thread::sleep_for(5ms);
    // Set only after the lanes had their time to drain. Set earlier, the server would end the
    // responses itself and the downloads might not finish through the cancel.
    stop = true;
    EXPECT_EQ(lanes.active() + lanes.queued(), 0u);
    EXPECT_EQ(ok("podcast_downloads"), Ordered::array());
    int cancelled = 0;
    // The events are counted, not just looked for: one "cancelled" per download gives 20, whether
    // it was running or still queued.
    for (auto& [name, payload] : app_.take_events())
        if (name == "podcast-download" && payload["state"] == "cancelled")
            ++cancelled;
    EXPECT_EQ(cancelled, kDownloads);
}

TEST_F(Podcasts, LocalPathOnlyForAnExistingFile) {
    std::string url = feeds_.url("/feed.xml");
    ok("podcast_subscribe", {{"feedUrl", url}});
    fs::path folder = podcast_dl::show_dir(*state_->download_dir, url);
    // Makes a folder with the name of an audio file, and with it the show's folder, which must
    // exist before a.mp3 can be written on the next line.
    fs::create_directories(folder / "b.mp3");
    std::ofstream(folder / "a.mp3") << "x";
    state_->store->with_document([&](podcast::PodcastDb& d) {
        d.states[url]["a"].file = "a.mp3";
        d.states[url]["b"].file = "b.mp3";
    });
    auto episodes = ok("podcast_episodes", {{"feedUrl", url}});
    EXPECT_FALSE(episodes[0].contains("localPath")); // b: a folder
    EXPECT_EQ(episodes[1]["localPath"], (folder / "a.mp3").string());
    // The stored file name stays as it was. The path disappears from the answer because the disk
    // is checked at each listing.
    fs::remove(folder / "a.mp3");
    episodes = ok("podcast_episodes", {{"feedUrl", url}});
    EXPECT_FALSE(episodes[1].contains("localPath"));
    // The file is put back first, so the missing path at the end can only come from the unset
    // download folder.
    std::ofstream(folder / "a.mp3") << "x";
    state_->download_dir.reset();
    episodes = ok("podcast_episodes", {{"feedUrl", url}});
    EXPECT_FALSE(episodes[1].contains("localPath"));
}

// ---- The partner's road ------------------------------------------------------------------

constexpr std::string_view kKboxShow = R"({"name": 42, "author": "K", "art": "//nope",
  "desc": "<b>as given</b>", "episodes": [
    {"id": 7, "title": "Seven", "audioUrl": "HTTPS://k/7.mp3", "publishedAt": "2024-05-01T10:00:00+09:00",
     "duration": 1800},
    {"title": "No id", "audioUrl": "https://k/n.mp3", "publishedAt": "2024-05-01 10:00:00Z",
     "duration": "1800"},
    {"id": "ftp", "title": "F", "audioUrl": "ftp://k/f.mp3"},
    {"id": "untitled", "audioUrl": "https://k/u.mp3"},
    {"id": 7, "title": "Again", "audioUrl": "https://k/7b.mp3", "publishedAt": "2024-05-01"},
    "not an object"]})";

TEST_F(Podcasts, KboxShowsThroughThePartner) {
    kbox_.handle(R"(/api/partner/v1/podcasts/.+)",
                 [](const httplib::Request&, httplib::Response& res) {
                     res.set_content(std::string(kKboxShow), "application/json");
                 });
    // The id is decoded and encoded again for the request: "a%20b" goes out as "a%20b", not as
    // "a%2520b". The preview below writes the same id with a plain space and must reach the same
    // target.
    auto show = ok("podcast_subscribe", {{"feedUrl", "kbox://podcast/a%20b"}});
    // A numeric name is turned into text. The artwork "//nope" has no scheme and is left out, and
    // the partner's description keeps its tags, unlike one from an RSS feed.
    EXPECT_EQ(show["title"], "42");
    EXPECT_FALSE(show.contains("artwork"));
    EXPECT_EQ(show["description"], "<b>as given</b>");
    auto seen = kbox_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/partner/v1/podcasts/a%20b?offset=0&limit=100");
    EXPECT_EQ(seen[0].header("X-API-Key"), radiotest::kDefaultKey);

    auto episodes = ok("podcast_episodes", {{"feedUrl", "kbox://podcast/a b"}}); // a preview
    EXPECT_EQ(kbox_.seen().back().target, "/api/partner/v1/podcasts/a%20b?offset=0&limit=100");
    // Three of the six entries remain. The ftp address, the entry without a title and the one that
    // is not an object are dropped.
    ASSERT_EQ(episodes.size(), 3u);
    EXPECT_EQ(episodes[0]["id"], "7");
    // 10:00 at +09:00 is 01:00 UTC. The next episode is at 10:00 UTC and so is newer, yet it stays
    // second: partner lists are not sorted by date.
    EXPECT_EQ(episodes[0]["pubDate"], 1'714'525'200'000);
    EXPECT_EQ(episodes[0]["duration"], 1800.0);
    // Without an id the audio address takes its place. The duration "1800" is text, not a number,
    // and is answered as 0.0.
    EXPECT_EQ(episodes[1]["id"], "https://k/n.mp3");
    EXPECT_EQ(episodes[1]["pubDate"], 1'714'557'600'000);
    EXPECT_EQ(episodes[1]["duration"], 0.0);
    EXPECT_EQ(episodes[2]["title"], "Again"); // the partner's order, duplicates kept
    // A date without a time of day is not accepted here and becomes 0.
    EXPECT_EQ(episodes[2]["pubDate"], 0);
}

TEST_F(Podcasts, KboxAnswersThatAreNoShow) {
    radiotest::Scripted answer(kbox_, "/api/partner/v1/podcasts/x");
    // A list instead of an object, an object without a name, and a name that is blank after
    // trimming. All three are valid JSON, so they are refused for their content.
    for (auto body : {R"([{"name": "x"}])", R"({"author": "x"})", R"({"name": "  "})"}) {
        answer.set(body);
        EXPECT_EQ(error("podcast_subscribe", {{"feedUrl", "kbox://podcast/x"}}),
                  "Invalid KBOX response")
            << body;
    }
    answer.set(401);
    EXPECT_EQ(error("podcast_subscribe", {{"feedUrl", "kbox://podcast/x"}}),
              "The KBOX key is invalid or suspended");
}

TEST_F(Podcasts, PartnerPodcastList) {
    kbox_.text("/api/partner/v1/podcasts", R"([
      {"id": 7, "name": "Talk", "episodes": 12, "art": "HTTPS://a/7.png", "genre": "news"},
      {"id": "a b", "name": "Spaced", "episodes": -1, "art": "//x"},
      {"id": "d", "author": "first has no name"},
      {"id": "d", "name": "Second", "episodes": 3.5},
      {"id": "d", "name": "Third"},
      {"id": "..", "name": "Dots"},
      {"id": "n", "name": "   "},
      {"id": "s", "name": "S", "episodes": "12"}])",
               "application/json");
    auto list = ok("kbox_podcasts");
    // Four of the eight entries remain. The nameless "d" is skipped without claiming its id, so
    // "Second" takes it and "Third" is the duplicate. Blank names and the id ".." are dropped.
    // Episode counts of -1, 3.5 and "12" become 0, and "//x" gives no artwork key at all.
    EXPECT_EQ(
        list.dump(),
        R"([{"feedUrl":"kbox://podcast/7","title":"Talk","author":"","genre":"news",)"
        R"("artwork":"HTTPS://a/7.png","episodes":12},)"
        R"({"feedUrl":"kbox://podcast/a%20b","title":"Spaced","author":"","genre":"","episodes":0},)"
        R"({"feedUrl":"kbox://podcast/d","title":"Second","author":"","genre":"","episodes":0},)"
        R"({"feedUrl":"kbox://podcast/s","title":"S","author":"","genre":"","episodes":0}])");
}

// ---- Search ------------------------------------------------------------------------------

TEST_F(Podcasts, SearchJoinsKboxAndItunes) {
    // Here the list is wrapped in an object, where the PartnerPodcastList test sends a bare array;
    // both forms are accepted.
    kbox_.text("/api/partner/v1/podcasts", R"({"podcasts": [
      {"id": 1, "name": "MY RADIO SHOW"}, {"id": 2, "name": "Other", "author": "radio team"},
      {"id": 3, "name": "Genre only", "genre": "radio"}]})",
               "application/json");
    itunes_.text("/search", R"({"results": [
      {"feedUrl": " https://f/1 ", "collectionName": "MY RADIO SHOW"},
      {"feedUrl": "https://f/2", "collectionName": "my radio show", "artistName": "A",
       "artworkUrl600": " ", "artworkUrl100": "https://art/100", "artworkUrl60": "https://art/60"},
      {"feedUrl": "https://f/3"},
      {"feedUrl": "https://f/3", "collectionName": "Taken already"},
      {"feedUrl": "https://f/4", "collectionName": " ", "trackName": "Track"},
      {"feedUrl": "kbox://podcast/1", "collectionName": "Partner road"},
      {"feedUrl": "ftp://f/5", "collectionName": "Other scheme"},
      {"collectionName": "No feed"}, 5]})",
                 "application/json");
    auto hits = ok("podcast_search", {{"term", "  Radio "}});
    // KBOX hits come first, matched without regard to case on name or author but not on genre.
    // From iTunes, f/1 repeats a KBOX title and has no author, so it goes, while f/2 names an
    // author and stays. The untitled f/3 still claims its address, so its later twin goes too. f/4
    // falls back to trackName, and a blank 600 artwork falls back to the 100 one.
    EXPECT_EQ(
        hits.dump(),
        R"([{"feedUrl":"kbox://podcast/1","title":"MY RADIO SHOW","author":""},)"
        R"({"feedUrl":"kbox://podcast/2","title":"Other","author":"radio team"},)"
        R"({"feedUrl":"https://f/2","title":"my radio show","author":"A","artwork":"https://art/100"},)"
        R"({"feedUrl":"https://f/4","title":"Track","author":""}])");
    auto seen = itunes_.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The term is sent trimmed but in its original letter case; only the local matching ignores
    // case.
    EXPECT_EQ(seen[0].target, "/search?media=podcast&limit=25&country=KR&term=Radio");
}

TEST_F(Podcasts, SearchWhenADirectoryFails) {
    radiotest::Scripted itunes(itunes_, "/search");
    itunes.set(R"({"results": [{"feedUrl": "https://f/1", "collectionName": "Hit"}]})");
    // KBOX down: iTunes alone.
    EXPECT_EQ(ok("podcast_search", {{"term", "hit"}}).size(), 1u);
    // A blank term is answered with an empty list without asking anyone: the iTunes hit count
    // stays at 1 from the search before.
    EXPECT_EQ(ok("podcast_search", {{"term", "   "}}), Ordered::array());
    EXPECT_EQ(itunes_.hits("/search"), 1u);
    // JSON in which results is missing or is not a list counts as no hits, not as an error.
    for (auto body : {R"([])", R"({"results": {}})", R"({})"}) {
        itunes.set(body);
        EXPECT_EQ(ok("podcast_search", {{"term", "hit"}}), Ordered::array()) << body;
    }
    state_->itunes_base = "http://127.0.0.1:" + std::to_string(testnet::closed_port());
    // KBOX still has no answer here either. With both directories failing, the iTunes error is the
    // one reported; once KBOX works, as below, its hits alone make the search succeed.
    EXPECT_EQ(error("podcast_search", {{"term", "hit"}}), "Can't connect to the network");
    kbox_.text("/api/partner/v1/podcasts", R"([{"id": 1, "name": "Hit show"}])",
               "application/json");
    auto hits = ok("podcast_search", {{"term", "hit"}});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["feedUrl"], "kbox://podcast/1");
}

// A feed of tiny elements: a few hundred kilobytes with gzip (about 50 KB at its best level),
// just under the body cap once inflated, and an element and a text run for every five bytes.
const std::string& tiny_elements_feed() {
    // Built and compressed once per process, on first use, and shared by the tests that serve it.
    static const std::string gzipped = [] {
        std::string feed = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title>)";
        const std::string close = "</channel></rss>";
        // Staying 64 bytes below the body limit matters: a larger body would be refused for its
        // size and would not reach the parser these tests are about.
        const std::size_t size = net::kDefaultBodyLimit - 64;
        feed.reserve(size);
        // Room for the closing tags is kept in the condition, so the feed stays well formed and
        // ends at most four bytes short of size.
        while (feed.size() + 5 + close.size() <= size)
            feed += "x<a/>";
        feed += close;
        return testnet::gzip_bytes(feed);
    }();
    return gzipped;
}

void serve_tiny_elements(Server& server, const std::string& path) {
    // The body is already compressed, so the encoding header is set by hand.
    server.answer(path, testnet::Answer{200,
                                        tiny_elements_feed(),
                                        "application/rss+xml",
                                        {{"Content-Encoding", "gzip"}}});
}

TEST_F(Podcasts, ATinyElementsFeedPreviewCostsLittleMemory) {
    // Guards the premise of the test: if the feed did not compress this well, it would no longer
    // be a small download that grows large.
    ASSERT_LT(tiny_elements_feed().size(), 256'000u);
    serve_tiny_elements(feeds_, "/tiny.xml");
    ok("podcast_episodes", {{"feedUrl", feeds_.url("/feed.xml")}}); // clients and pools up
    // Taken after the warm-up call and before the peak measurement starts, so neither the clients
    // nor the pools count towards the preview.
    const std::uint64_t resident = testheap::resident();
    testheap::Peak heap;
    auto answer = call("podcast_episodes", {{"feedUrl", feeds_.url("/tiny.xml")}});
    const std::uint64_t peak = heap.stop();
    const std::uint64_t after = testheap::resident();
    std::printf("preview of a tiny-elements feed: peak heap +%s, resident %s -> %s\n",
                testheap::mib(peak).c_str(), testheap::mib(resident).c_str(),
                testheap::mib(after).c_str());
    EXPECT_FALSE(answer.ok);
    // The feed is well formed and within the body limit, so this refusal comes from parsing and
    // not from reading the response.
    EXPECT_EQ(answer.error, "Can't read the podcast feed");
    EXPECT_LE(peak, 256u << 20) << testheap::mib(peak);
    // Once the command has answered, at most 16 MiB more than at the start may still be in use;
    // the parsed data must be gone by then, not held for later.
    EXPECT_LE(testheap::in_use(), heap.base() + (16u << 20));
#if !QUEN_TEST_SANITIZED
    // The freed pages go back to the system (the sanitizers keep their own quarantine).
    EXPECT_LE(after, resident + (64u << 20)) << testheap::mib(after);
#endif
    EXPECT_TRUE(db().shows.empty());
}

TEST_F(Podcasts, SixTinyElementsFeedsRefreshedAtOnceCostLittleMemory) {
    dispatcher_.bind(podcast_dl::kCommands);
    // The shows are written straight into the store, without episodes or a refresh time.
    // Subscribing would not work, as these feeds are refused.
    state_->store->with_document([&](podcast::PodcastDb& d) {
        for (int i = 0; i < 6; ++i) {
            const std::string path = fmt::format("/tiny{}.xml", i);
            serve_tiny_elements(feeds_, path);
            podcast::Show show;
            show.feed_url = feeds_.url(path);
            show.title = fmt::format("Show {}", i);
            d.shows.push_back(std::move(show));
        }
    });
    ok("podcast_episodes", {{"feedUrl", feeds_.url("/feed.xml")}}); // clients and pools up
    const std::uint64_t resident = testheap::resident();
    testheap::Peak heap;
    auto shows = ok("podcast_refresh");
    const std::uint64_t peak = heap.stop();
    const std::uint64_t after = testheap::resident();
    std::printf("refresh of six tiny-elements feeds: peak heap +%s, resident %s -> %s\n",
                testheap::mib(peak).c_str(), testheap::mib(resident).c_str(),
                testheap::mib(after).c_str());
    // Twice the allowance of a single preview, for six feeds. Six parses each at the 256 MiB
    // allowed there would need 1,536 MiB, so they must not all hold their memory at once.
    EXPECT_LE(peak, 512u << 20) << testheap::mib(peak);
#if !QUEN_TEST_SANITIZED
    EXPECT_LE(after, resident + (64u << 20)) << testheap::mib(after);
#endif
    ASSERT_EQ(shows.size(), 6u);
    for (const auto& show : shows)
        EXPECT_EQ(show["lastRefreshed"], 0) << show.dump(); // refused, left as they were
}

// A refresh of many shows fetches their feeds a few at a time: with every feed hung, no more
// than three requests are out at once, and the rest follow as those end.
TEST_F(Podcasts, ARefreshFetchesThreeFeedsAtATime) {
    dispatcher_.bind(podcast_dl::kCommands);
    state_->store->with_document([&](podcast::PodcastDb& d) {
        for (int i = 0; i < 6; ++i) {
            const std::string path = fmt::format("/hung{}.xml", i);
            feeds_.hang(path);
            podcast::Show show;
            show.feed_url = feeds_.url(path);
            d.shows.push_back(std::move(show));
        }
    });
    // Counts by path, so that a request for something other than the hung feeds does not disturb
    // the numbers.
    auto asked = [&] {
        std::size_t n = 0;
        for (const auto& seen : feeds_.seen())
            n += seen.path.starts_with("/hung") ? 1 : 0;
        return n;
    };
    // Started without waiting, because the command cannot finish until the test releases the held
    // requests.
    auto refresh = testcall::start<Ordered>(dispatcher_, "podcast_refresh");
    for (std::size_t round = 1; round <= 2; ++round) {
        feeds_.await_held(3);
        // Nothing to wait for when the limit holds: a short grace for a fourth request.
        std::this_thread::sleep_for(300ms);
        // The total is 3 after the first round and 6 after the second. It is an EXPECT so that a
        // wrong count still reaches the release below and the refresh can end.
        EXPECT_EQ(asked(), 3 * round) << "round " << round;
        feeds_.release();
    }
    ASSERT_EQ(refresh.wait_for(60s), std::future_status::ready);
    auto shows = refresh.get();
    ASSERT_TRUE(shows.ok) << shows.error;
    EXPECT_EQ(shows.value.size(), 6u);
    EXPECT_EQ(asked(), 6u);
}

// iTunes answers of millions of empty objects, four at once, on the runtime's threads: they
// end within the client's own time limit, and the other commands keep answering meanwhile.
TEST_F(Podcasts, LargeSearchAnswersLeaveTheOtherCommandsAnswering) {
    std::string results = R"({"results":[{})";
    // Three bytes for the next element and two for the closing brackets, compared with a strict
    // "less than": the finished answer stays below the limit, so it is not refused for its size.
    while (results.size() + 3 + 2 < podcast::kAnswerLimit)
        results += ",{}";
    results += "]}";
    itunes_.text("/search", results, "application/json");
    kbox_.text(
        "/api/partner/v1/channels",
        R"({"channels": [{"id": "k1", "name": "Radio One", "stream": {"url": "http://k/1"}}]})",
        "application/json");
    auto radio = std::make_shared<radio::RadioState>();
    // The station list uses the same client as the searches, so the two really compete. Its other
    // directory points to a closed port, which leaves the one KBOX station as the whole answer.
    radio->client = state_->client;
    radio->browser_base = "http://127.0.0.1:" + std::to_string(testnet::closed_port()) + "/json";
    app_.states().manage(radio);

    const auto start = std::chrono::steady_clock::now();
    auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    };
    std::vector<std::future<testcall::Answer<Ordered>>> searches;
    for (int i = 0; i < 4; ++i)
        searches.push_back(
            testcall::start<Ordered>(dispatcher_, "podcast_search", {{"term", "show"}}));
    // Waiting for zero seconds only asks whether a future is ready and takes nothing from it, so
    // the answers can still be collected at the end.
    auto searching = [&] {
        return std::ranges::any_of(searches, [](auto& search) {
            return search.wait_for(0s) != std::future_status::ready;
        });
    };
    // The station list, asked again and again while the searches run: each answers in time.
    std::chrono::milliseconds slowest{0};
    int asked = 0;
    // The body runs at least once, so radio_stations is checked even if the searches are already
    // done. The 15 seconds keep the loop from running on when a search does not end.
    do {
        const auto asked_at = since();
        auto stations = testcall::start<Ordered>(dispatcher_, "radio_stations");
        const bool listed = stations.wait_for(3s) == std::future_status::ready;
        slowest = std::max(slowest, since() - asked_at);
        ++asked;
        ASSERT_TRUE(listed) << "radio_stations did not answer within 3 s, call " << asked;
        auto answer = stations.get();
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.value.size(), 1u);
        std::this_thread::sleep_for(20ms); // a pause between the page's calls
    } while (searching() && since() < 15s);
    int answered = 0;
    // One shared deadline counted from the start, so four slow searches cannot add up to four
    // times 15 seconds. A search that is not ready is skipped and shows up as a low count.
    for (auto& search : searches)
        if (search.wait_until(start + 15s) == std::future_status::ready) {
            ++answered;
            auto answer = search.get();
            EXPECT_FALSE(answer.ok);
            // Here the search is an error, whereas results of the wrong type in
            // SearchWhenADirectoryFails gave an empty list. The answer is valid JSON, so it is
            // refused for the sheer number of its elements.
            EXPECT_EQ(answer.error, "Invalid response format");
        }
    std::printf("four 4 MiB search answers: radio_stations at most %lld ms (%d calls), searches "
                "done after %lld ms\n",
                static_cast<long long>(slowest.count()), asked,
                static_cast<long long>(since().count()));
    EXPECT_EQ(answered, 4) << "searches still running after 15 s";
}

} // namespace
