// Episode downloads on real files against a loopback episode server, their events, automatic
// downloads, cleanup, show settings and marks, refresh, the loop's steps and storage clearing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/hash.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "net/download.hpp"
#include "podcast/podcast_dl.hpp"
#include "shell/fake.hpp"
#include "store/storage.hpp"
#include "support/dispatch.hpp"
#include "tests/radio/support.hpp"
#include "tests/support/cachestat.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ordered = nlohmann::ordered_json;
using podcast::PodcastDb;
using testnet::RangeMode;
using testnet::Server;

// Key of the show that the fixture always adds first. The audio itself comes from the loopback
// server, whose address is in each episode.
constexpr std::string_view kFeed = "https://feed.test/show";

// The letters repeat only every 26 bytes, because 7 and 26 share no factor. Byte 0 is 'a' and byte
// 1000 is 'g' (7000 leaves 6 when divided by 26), so a body joined at the wrong place shows up
// when the files are compared.
std::string content(std::size_t size) {
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i)
        out.push_back(static_cast<char>('a' + (i * 7) % 26));
    return out;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A "podcast-download" payload in plain fields. The path and the error stay empty when the payload
// does not carry them.
struct Event {
    std::string state;
    std::uint64_t received = 0, total = 0;
    std::optional<std::string> local_path, error;
};

// Runs the real download code against a loopback server, with a fake app that collects events and
// notifications and a clock the tests can set. Files and podcasts.json live in a directory of its
// own for each test.
class Downloads : public ::testing::Test {
  protected:
    Downloads() {
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("quen-podcast-dl-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        state_ = podcast::load_state(dir_);
        // The state asks this function for the time, so tests move time by changing now_. The
        // value is atomic because downloads also run on other threads.
        state_->now = [this] { return now_.load(); };
        app_.states().manage(state_);
        dispatcher_.bind(podcast_dl::kCommands);
        // As the setup connects it.
        storage::on_clear_podcasts([](shell::App& app) { podcast_dl::clear_downloads(app); });
        // add_episode and many tests reach for shows[0], so this show has to exist before any of
        // them runs.
        add_show(std::string(kFeed), {});
    }
    ~Downloads() override { fs::remove_all(dir_); }

    void add_show(const std::string& feed, std::vector<podcast::FeedEpisode> episodes,
                  std::uint32_t auto_download = 0) {
        state_->store->with_document([&](PodcastDb& db) {
            podcast::Show s;
            s.feed_url = feed;
            s.title = "Show";
            s.auto_download = auto_download;
            s.episodes = std::move(episodes);
            db.shows.push_back(std::move(s));
        });
    }
    void add_episode(const std::string& id, const std::string& url) {
        state_->store->with_document([&](PodcastDb& db) {
            db.shows[0].episodes.push_back({id, "Title " + id, "", 0, 0, url});
        });
    }
    // Works out the path from the same two functions the downloader uses. The address matters only
    // through its extension.
    fs::path file_of(const std::string& id, const std::string& url) {
        return podcast_dl::show_dir(*state_->download_dir, kFeed) /
               podcast_dl::episode_file_name(id, url);
    }
    // Taking the events empties the app's list, so each call returns only what was sent since the
    // last one. Events with other names are dropped on the way.
    std::vector<Event> events() {
        std::vector<Event> out;
        for (auto& [name, payload] : app_.take_events()) {
            if (name != "podcast-download")
                continue;
            Event e{payload["state"], payload["received"], payload["total"], {}, {}};
            if (payload.contains("localPath"))
                e.local_path = payload["localPath"];
            if (payload.contains("error"))
                e.error = payload["error"];
            out.push_back(e);
        }
        return out;
    }
    // Reads the state of one episode of the fixture's show under the store's own access.
    podcast::EpisodeState stored(const std::string& id) {
        return state_->store->with_document(
            [&](const PodcastDb& db) { return podcast::episode_state(db.states, kFeed, id); });
    }
    testcall::Answer<Ordered> call(const std::string& command, lib::Json body) {
        return testcall::call<Ordered>(dispatcher_, command, std::move(body));
    }

    radiotest::Environment environment_;
    // Written by the episode server's handlers, which can run on until the server stops.
    std::atomic<int> pieces_{0};
    Server episodes_;
    fs::path dir_;
    std::shared_ptr<podcast::PodcastState> state_;
    std::atomic<std::int64_t> now_{1'800'000'000'000};
    shell::FakeApp app_;
    // Built from app_, so it has to be declared after it.
    lib::Dispatcher dispatcher_{app_};
};

// A partial file of 1000 bytes meets a server that continues from there, one that sends the whole
// file and one that answers with another start. Only the first may be appended to; the other two
// must begin again at 0.
TEST_F(Downloads, ResumeCasesOnARealPartialFile) {
    const std::string source = content(5000);
    episodes_.ranged("/honour.mp3", source, RangeMode::Honour);
    episodes_.ranged("/ignore.mp3", source, RangeMode::Ignore);
    episodes_.ranged("/wrong.mp3", source, RangeMode::WrongStart);
    struct Case {
        const char* path;
        std::uint64_t first_received;
    };
    for (auto c : {Case{"/honour.mp3", 1000}, Case{"/ignore.mp3", 0}, Case{"/wrong.mp3", 0}}) {
        std::string url = episodes_.url(c.path);
        std::string id = c.path;
        add_episode(id, url);
        fs::path file = file_of(id, url);
        fs::create_directories(file.parent_path());
        // The first 1000 bytes are the true ones, so a correct continuation gives back the source
        // exactly.
        write(net::partial_path(file), source.substr(0, 1000));
        ASSERT_TRUE(podcast_dl::download_episode(app_, std::string(kFeed), id)) << c.path;
        auto seen = events();
        ASSERT_GE(seen.size(), 2u) << c.path;
        EXPECT_EQ(seen.front().state, "progress");
        // The first progress event carries the starting point: 1000 when the partial file is kept,
        // 0 when it is thrown away.
        EXPECT_EQ(seen.front().received, c.first_received) << c.path;
        EXPECT_EQ(seen.front().total, 5000u) << c.path;
        EXPECT_EQ(seen.back().state, "done");
        EXPECT_EQ(seen.back().received, 5000u);
        EXPECT_EQ(seen.back().total, 5000u);
        EXPECT_EQ(seen.back().local_path, file.string());
        // Adding a complete body to the old part would give 6000 bytes, so comparing the content
        // tells a proper restart from a wrong append.
        EXPECT_EQ(read(file), source) << c.path;
        EXPECT_FALSE(fs::exists(net::partial_path(file)));
        EXPECT_EQ(stored(id).file, file.filename().string());
        // The last request asked for the rest in all three cases; what differs is only how the
        // answer is taken.
        EXPECT_EQ(episodes_.seen().back().header("Range"), "bytes=1000-");
    }
}

// A power loss after the document says "downloaded" must not find a short file.
TEST_F(Downloads, AFinishedEpisodeIsOnDiskBeforeItCounts) {
    // One MiB spans many pages, so data that had not been flushed would be noticed.
    episodes_.generated("/long.mp3", 1 << 20);
    std::string url = episodes_.url("/long.mp3");
    add_episode("long", url);
    ASSERT_TRUE(podcast_dl::download_episode(app_, std::string(kFeed), "long"));
    ASSERT_TRUE(stored("long").file);
    // Looked at straight after the call, before the kernel's own delayed writing could hide a
    // missing flush.
    auto unwritten = testdisk::unwritten_pages(file_of("long", url));
    if (!unwritten)
        GTEST_SKIP() << "the kernel does not tell which pages are unwritten";
    EXPECT_EQ(*unwritten, 0u);
}

TEST_F(Downloads, FourSixteen) {
    const std::string source = content(5000);
    episodes_.ranged("/whole.mp3", source, RangeMode::Honour);
    std::string url = episodes_.url("/whole.mp3");
    add_episode("w", url);
    fs::path file = file_of("w", url);
    fs::create_directories(file.parent_path());
    // The partial file already holds all 5000 bytes. The request then starts at offset 5000, one
    // past the last byte, and the server has nothing to send.
    write(net::partial_path(file), source);
    ASSERT_TRUE(podcast_dl::download_episode(app_, std::string(kFeed), "w"));
    auto seen = events();
    // The 416 here means the file is complete: it gets its final name and the only event is
    // "done", with the size taken from what is on disk.
    ASSERT_EQ(seen.size(), 1u); // no progress
    EXPECT_EQ(seen[0].state, "done");
    EXPECT_EQ(seen[0].received, 5000u);
    EXPECT_EQ(read(file), source);

    // With no partial file a 416 cannot mean completion, so it is reported like any other server
    // error.
    episodes_.status("/refused.mp3", 416);
    add_episode("r", episodes_.url("/refused.mp3"));
    auto refused = podcast_dl::download_episode(app_, std::string(kFeed), "r");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Server error (416)");
    seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].state, "error");
    EXPECT_EQ(seen[0].error, "Server error (416)");
}

TEST_F(Downloads, AShortBodyIsResumedNextTime) {
    const std::string source = content(5000);
    // The server announces 5000 bytes but closes after 3000, as a dropped connection would.
    episodes_.cut_body("/cut.mp3", source.substr(0, 3000), 5000);
    std::string url = episodes_.url("/cut.mp3");
    add_episode("c", url);
    radiotest::LogCapture log;
    auto cut = podcast_dl::download_episode(app_, std::string(kFeed), "c");
    ASSERT_FALSE(cut);
    auto seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, "error");
    // Which of the two texts appears depends on how the client notices the lost connection, so
    // both are accepted.
    EXPECT_TRUE(seen.back().error == "The download was interrupted" ||
                seen.back().error == "Can't connect to the network")
        << *seen.back().error;
    fs::path file = file_of("c", url);
    // Everything that arrived before the break is kept, because the next attempt builds on it.
    EXPECT_EQ(read(net::partial_path(file)), source.substr(0, 3000));
    EXPECT_EQ(seen.back().received, 3000u);
    // The next attempt asks for the rest (here of a server that honours it).
    Server whole;
    whole.ranged("/cut.mp3", source, RangeMode::Honour);
    // The episode now points to another server. The partial file is found again because the file
    // name depends on the id and the extension, not on the host.
    state_->store->with_document(
        [&](PodcastDb& db) { db.shows[0].episodes.back().audio_url = whole.url("/cut.mp3"); });
    fs::rename(net::partial_path(file), net::partial_path(file_of("c", whole.url("/cut.mp3"))));
    ASSERT_TRUE(podcast_dl::download_episode(app_, std::string(kFeed), "c"));
    // The range starts at 3000, the size of the kept part, and not at the 5000 bytes first
    // announced.
    EXPECT_EQ(whole.seen().back().header("Range"), "bytes=3000-");
    EXPECT_EQ(read(file_of("c", whole.url("/cut.mp3"))), source);
}

// An endless body in small pieces.
void trickle(Server& server, const std::string& path, std::atomic<int>& pieces) {
    // Sends 10 bytes every 5 ms until a write fails because the client has gone. The counter is
    // held by reference, so it has to outlive the server.
    server.handle(path, [&pieces](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("audio/mpeg",
                                         [&pieces](std::size_t, httplib::DataSink& sink) {
                                             // Tests wait on this count to know that a download is
                                             // really under way before they interfere with it.
                                             ++pieces;
                                             std::this_thread::sleep_for(5ms);
                                             return sink.write("0123456789", 10);
                                         });
    });
}

// A body far longer than any episode, in large pieces and without a length: `sent` counts
// what left the server. It ends after kServed, so a download without limits finishes.
constexpr std::size_t kServed = 64u << 20;
void flood(Server& server, const std::string& path, std::atomic<std::size_t>& sent) {
    server.handle(path, [&sent](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("audio/mpeg",
                                         [&sent](std::size_t offset, httplib::DataSink& sink) {
                                             // 64 KiB a piece, so the limit of 64 MiB is reached
                                             // after 1024 pieces.
                                             static const std::string piece(64u << 10, 'x');
                                             if (offset >= kServed) {
                                                 sink.done();
                                                 return true;
                                             }
                                             // Counted before the write, so a piece the client
                                             // never reads is included.
                                             sent += piece.size();
                                             return sink.write(piece.data(), piece.size());
                                         });
    });
}

// An endless enclosure stops near what the feed states, or at the free space kept, with the
// reason said; the document records no file. Before, both ran until the server stopped.
TEST_F(Downloads, EndlessBodiesStopAtTheStatedLengthOrTheFreeSpace) {
    // Static because the server belongs to the fixture and its handler threads may still use the
    // counter after the test body has ended.
    static std::atomic<std::size_t> sent{0};
    flood(episodes_, "/flood.mp3", sent);
    const std::string url = episodes_.url("/flood.mp3");
    state_->store->with_document([&](PodcastDb& db) {
        // The last value is the length the feed states, 1 MiB. The second episode leaves it out,
        // so only the free space can stop that one.
        db.shows[0].episodes.push_back({"stated", "Stated", "", 0, 0, url, 1u << 20});
        db.shows[0].episodes.push_back({"unstated", "Unstated", "", 0, 0, url});
    });

    sent = 0;
    // Exceeding the stated length counts as a failure and not as a completed download.
    ASSERT_FALSE(podcast_dl::download_episode(app_, std::string(kFeed), "stated"));
    auto seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().error,
              "The episode file is far larger than expected, so the download was stopped");
    // What reached the file stays under 4 MiB; the server's count also holds what the
    // sockets buffered when the transfer stopped.
    EXPECT_LT(seen.back().received, 4u << 20);
    // A quarter of the 64 MiB on offer, 16 MiB, which leaves ample room for socket buffers above
    // the 4 MiB allowed for the file.
    EXPECT_LT(sent.load(), kServed / 4);
    std::printf("stated 1 MiB: stopped at %ju bytes received, %zu sent\n",
                static_cast<std::uintmax_t>(seen.back().received), sent.load());
    // A file that is too large is no use for resuming, so the partial file is removed, unlike
    // after a lack of space.
    EXPECT_FALSE(fs::exists(net::partial_path(file_of("stated", url))));
    EXPECT_FALSE(stored("stated").file);

    // The folder's file system made to look nearly full: 3 MiB above the reserve.
    const auto folder = podcast_dl::show_dir(*state_->download_dir, kFeed);
    // The free space can only be asked for a folder that exists, and no successful download has
    // made this one.
    fs::create_directories(folder);
    const auto free = fs::space(folder).available;
    // With the reserve set 3 MiB below what is free now, the download may write about 3 MiB before
    // it touches the reserve.
    state_->keep_free = free - (3u << 20);
    sent = 0;
    ASSERT_FALSE(podcast_dl::download_episode(app_, std::string(kFeed), "unstated"));
    seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().error, "Not enough free disk space, so the download was stopped. "
                                 "Free some space and download again to continue");
    // Kept for the resume once space is freed; stopped long before the server's end (the
    // bound leaves room for other programs freeing space on a shared disk meanwhile).
    const auto part = net::partial_path(file_of("unstated", url));
    // Running out of space keeps the partial file, since the message tells the user to free some
    // and download again.
    ASSERT_TRUE(fs::exists(part));
    EXPECT_LT(fs::file_size(part), kServed / 2);
    std::printf("3 MiB above the reserve: stopped with %ju bytes written\n",
                static_cast<std::uintmax_t>(fs::file_size(part)));
    EXPECT_FALSE(fs::exists(file_of("unstated", url)));
    EXPECT_FALSE(stored("unstated").file);

    // With no room at all for what the answer states, nothing of the body is written.
    state_->keep_free = free + (1ull << 40);
    // The reserve now lies 1 TiB above the free space, so no body could fit, however small.
    ASSERT_FALSE(podcast_dl::download_episode(app_, std::string(kFeed), "stated"));
    EXPECT_EQ(events().back().error, "Not enough free disk space, so the download was stopped. "
                                     "Free some space and download again to continue");
}

TEST_F(Downloads, CancelStopsAndDeletesThePartialFile) {
    auto& pieces = pieces_;
    trickle(episodes_, "/endless.mp3", pieces);
    std::string url = episodes_.url("/endless.mp3");
    add_episode("e", url);
    fs::path file = file_of("e", url);
    fs::create_directories(file.parent_path());
    // A part left by an earlier attempt must be gone after the cancel too, not only the bytes of
    // this run.
    write(net::partial_path(file), "earlier attempt");
    // The download blocks until it ends, so it gets its own thread. It returns success, because a
    // cancel asked for by the user is not an error.
    std::thread download(
        [&] { EXPECT_TRUE(podcast_dl::download_episode(app_, std::string(kFeed), "e")); });
    // Waits up to 10 seconds (2000 times 5 ms) for three pieces, so the cancel below meets a
    // running transfer and not one still connecting.
    for (int i = 0; i < 2000 && pieces < 3; ++i)
        std::this_thread::sleep_for(5ms);
    auto running = call("podcast_downloads", lib::Json::object());
    ASSERT_EQ(running.value.size(), 1u);
    EXPECT_EQ(running.value[0]["state"], "progress");
    // The command only asks the transfer to stop; the join afterwards waits until it has. A second
    // cancel then finds nothing running and answers false.
    EXPECT_TRUE(call("podcast_download_cancel", {{"feedUrl", kFeed}, {"episodeId", "e"}}).value);
    download.join();
    EXPECT_FALSE(call("podcast_download_cancel", {{"feedUrl", kFeed}, {"episodeId", "e"}}).value);
    auto seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, "cancelled");
    // However many progress events came before, exactly one event may end the download.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const Event& e) { return e.state != "progress"; }),
              1);
    EXPECT_FALSE(fs::exists(net::partial_path(file)));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(call("podcast_downloads", lib::Json::object()).value, Ordered::array());
}

// The body comes as 100 pieces of 20 bytes with 10 ms before each, so the transfer takes at least
// a second and would send far more events if each piece were reported.
TEST_F(Downloads, ProgressAtMostEveryQuarterSecond) {
    auto& pieces = pieces_;
    episodes_.handle("/slow.mp3", [&pieces](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            2000, "audio/mpeg",
            [&pieces](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                ++pieces;
                std::this_thread::sleep_for(10ms);
                std::string piece(20, 'x');
                return sink.write(piece.data(), std::min<std::size_t>(20, 2000 - offset));
            });
    });
    add_episode("s", episodes_.url("/slow.mp3"));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(podcast_dl::download_episode(app_, std::string(kFeed), "s"));
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto seen = events();
    auto progress = std::count_if(seen.begin(), seen.end(),
                                  [](const Event& e) { return e.state == "progress"; });
    EXPECT_GE(progress, 1);
    // One event at the start, one for each full quarter second, and one to spare. A transfer of
    // 1.1 seconds gives 1 + 4 + 1 = 6 at most.
    EXPECT_LE(progress, 1 + elapsed / 250ms + 1);
    EXPECT_EQ(seen.back().state, "done");
    EXPECT_EQ(seen.back().total, 2000u);
}

TEST_F(Downloads, RefusalsAndAlreadyThere) {
    const std::string source = content(100);
    episodes_.ranged("/a.mp3", source);
    add_episode("a", episodes_.url("/a.mp3"));
    add_episode("ftp", "ftp://x/a.mp3");
    struct Case {
        std::string feed, id, text;
    };
    // An unknown show, an unknown episode and an address that is not http. Each ends in a single
    // error event with nothing received.
    for (const auto& c : {Case{"https://other", "a", "Only subscribed podcasts can be downloaded"},
                          Case{std::string(kFeed), "nope", "Episode not found"},
                          Case{std::string(kFeed), "ftp", "This address can't be downloaded"}}) {
        podcast_dl::download_task(app_, c.feed, c.id);
        auto seen = events();
        ASSERT_EQ(seen.size(), 1u) << c.text;
        EXPECT_EQ(seen[0].state, "error");
        EXPECT_EQ(seen[0].error, c.text);
        EXPECT_EQ(seen[0].received, 0u);
    }
    // A download of the episode already runs: nothing happens.
    auto handle = podcast_dl::register_download(*state_, kFeed, "a");
    // A second start of a running episode stays silent, since an event from it would be mistaken
    // for one of the first download.
    podcast_dl::download_task(app_, std::string(kFeed), "a");
    EXPECT_TRUE(events().empty());
    // Drops the registration made above, which no real download would ever release; otherwise the
    // next calls would see the episode as still running.
    state_->downloads.clear();
    // Stored and present: "done" at once, no request.
    ASSERT_TRUE(podcast_dl::download_episode(app_, std::string(kFeed), "a"));
    (void)events();
    auto hits = episodes_.hits("/a.mp3");
    ASSERT_TRUE(podcast_dl::download_episode(app_, std::string(kFeed), "a"));
    auto seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].state, "done");
    EXPECT_EQ(seen[0].received, 0u);
    // The hit count has not moved, so the answer came from the stored name and the file on disk.
    // The event reports 0 received for the same reason.
    EXPECT_EQ(episodes_.hits("/a.mp3"), hits);
    // No download folder.
    state_->download_dir.reset();
    // The episode is recorded as downloaded, and still the missing folder is reported first.
    podcast_dl::download_task(app_, std::string(kFeed), "a");
    seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].error, "No download folder");
}

TEST_F(Downloads, TheCommandAnswersNullAndTheTaskReports) {
    episodes_.ranged("/a.mp3", content(300));
    add_episode("a", episodes_.url("/a.mp3"));
    // Asking for an episode by hand takes back an earlier dismissal, which the check after the
    // download confirms.
    state_->store->with_document(
        [](PodcastDb& db) { db.states[std::string(kFeed)]["a"].dismissed = true; });
    // The answer is null as soon as the download is handed over. Its outcome comes only through
    // events, so the loop below collects them for up to 30 seconds.
    auto answer = call("podcast_download", {{"feedUrl", kFeed}, {"episodeId", "a"}});
    ASSERT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.is_null());
    std::vector<Event> seen;
    for (int i = 0; i < 3000 && (seen.empty() || seen.back().state != "done"); ++i) {
        std::this_thread::sleep_for(10ms);
        for (auto& e : events())
            seen.push_back(e);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, "done");
    EXPECT_FALSE(stored("a").dismissed);
    auto folder = podcast_dl::show_dir(*state_->download_dir, kFeed);
    // Both the folder and the file are open to their owner alone: 0700 for the folder and 0600 for
    // the file.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / *stored("a").file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Deleting sends "deleted" and dismisses.
    auto deleted = call("podcast_download_delete", {{"feedUrl", kFeed}, {"episodeId", "a"}});
    ASSERT_TRUE(deleted.ok);
    seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].state, "deleted");
    // Deleting through the command also dismisses the episode, so that automatic downloads do not
    // fetch it again.
    EXPECT_TRUE(stored("a").dismissed);
    EXPECT_FALSE(stored("a").file);
    // A folder in the file's place cannot be deleted.
    fs::path file = file_of("a", episodes_.url("/a.mp3"));
    // The folder has something inside, so removing it as a file fails and the command has to
    // refuse. No "deleted" event may be sent then.
    fs::create_directories(file / "inside");
    state_->store->with_document(
        [&](PodcastDb& db) { db.states[std::string(kFeed)]["a"].file = file.filename().string(); });
    auto refused = call("podcast_download_delete", {{"feedUrl", kFeed}, {"episodeId", "a"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "The episode that's playing can't be deleted");
    EXPECT_TRUE(events().empty());
}

TEST_F(Downloads, UnsubscribedOrClearedWhileRunning) {
    auto& pieces = pieces_;
    trickle(episodes_, "/endless.mp3", pieces);
    std::string url = episodes_.url("/endless.mp3");
    add_episode("e", url);
    // The result is ignored because the last event already tells how the download ended.
    std::thread download(
        [&] { (void)podcast_dl::download_episode(app_, std::string(kFeed), "e"); });
    for (int i = 0; i < 2000 && pieces < 3; ++i)
        std::this_thread::sleep_for(5ms);
    // Unsubscribing stops the show's running download and removes its folder. The folder is looked
    // for only after the join, so a download that is just ending cannot have put it back
    // unnoticed.
    podcast::unsubscribe(*state_, std::string(kFeed));
    download.join();
    auto seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, "cancelled");
    EXPECT_FALSE(fs::exists(podcast_dl::show_dir(*state_->download_dir, kFeed)));
}

TEST_F(Downloads, StorageClearStopsAndRemoves) {
    auto& pieces = pieces_;
    trickle(episodes_, "/endless.mp3", pieces);
    add_episode("e", episodes_.url("/endless.mp3"));
    fs::create_directories(podcast_dl::show_dir(*state_->download_dir, kFeed));
    write(podcast_dl::show_dir(*state_->download_dir, kFeed) / "old.mp3", "x");
    // Four kinds of episode meet the clearing: "e" is downloading, "old" has a file on disk and
    // was played, "kept" has a recorded name only, and "heard" was played but has no download.
    state_->store->with_document([](PodcastDb& db) {
        auto& st = db.states[std::string(kFeed)]["old"];
        st.file = "old.mp3";
        st.played = true;
        db.states[std::string(kFeed)]["kept"].file = "kept.mp3";
        db.states[std::string(kFeed)]["heard"].played = true;
    });
    std::thread download(
        [&] { (void)podcast_dl::download_episode(app_, std::string(kFeed), "e"); });
    for (int i = 0; i < 2000 && pieces < 3; ++i)
        std::this_thread::sleep_for(5ms);
    auto paths = storage::storage_paths(dir_, std::nullopt);
    // Reaches clear_downloads through the function the fixture registered, so the link between
    // storage and podcasts is tested as well.
    ASSERT_TRUE(storage::clear_kind(app_, paths, "podcasts"));
    download.join();
    auto seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, "cancelled");
    // The whole download folder goes, not only the files inside it, and the stopped download must
    // not create it again.
    EXPECT_FALSE(fs::exists(*state_->download_dir));
    EXPECT_FALSE(stored("old").file);
    // Clearing storage removes files, not listening history.
    EXPECT_TRUE(stored("old").played);
    EXPECT_FALSE(stored("e").file);
    // Cleared episodes are not fetched again by the next automatic pass.
    EXPECT_TRUE(stored("kept").dismissed);
    EXPECT_FALSE(stored("heard").dismissed) << "nothing was cleared for it";
    auto usage = storage::measure_usage(paths);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->podcasts_bytes, 0u);
}

// ---- Automatic downloads and cleanup ---------------------------------------------------

podcast::FeedEpisode ep(std::string id, std::string url = "") {
    // The id also serves as the title. Without an address the episode gets an https one built from
    // the id, so it qualifies for download unless the test says otherwise.
    return {id, id, "", 0, 0, url.empty() ? "https://cdn/" + id + ".mp3" : url};
}

// The setting counts from the top of the list, skipped episodes included. Show "a" looks at three,
// where only "p1" is left, and never reaches the fourth. Show "b" looks at five and finds only
// "caps", so "ok" in sixth place is not taken.
TEST(AutoDownload, Candidates) {
    auto state = podcast::load_state(fs::temp_directory_path() / "quen-podcast-none");
    PodcastDb db;
    podcast::Show a;
    a.feed_url = "a";
    a.auto_download = 3;
    a.episodes = {ep("played"), ep("p1"), ep("file"), ep("never")};
    podcast::Show b;
    b.feed_url = "b";
    b.auto_download = 5;
    // The address with spaces around it and a capital scheme is usable, while a relative one and
    // an ftp one are not.
    b.episodes = {ep("dismissed"),     ep("caps", "  HTTPS://cdn/x.mp3"),
                  ep("rel", "/x.mp3"), ep("ftp", "ftp://x"),
                  ep("running"),       ep("ok")};
    podcast::Show off;
    off.feed_url = "off";
    off.episodes = {ep("x")};
    db.shows = {a, b, off};
    db.states["a"]["played"].played = true;
    // A recorded name is enough to skip the episode, even when the file was removed by hand, so it
    // does not come back by itself.
    db.states["a"]["file"].file = "gone-by-hand.mp3";
    db.states["b"]["dismissed"].dismissed = true;
    auto handle = podcast_dl::register_download(*state, "b", "running");
    auto got = podcast_dl::auto_download_candidates(db, *state);
    EXPECT_EQ(got, (std::vector<podcast_dl::Pair>{{"a", "p1"}, {"b", "caps"}}));
}

// An episode qualifies once a full day, 86,400,000 ms, has passed: exactly one day is enough and
// one millisecond less is not. "a" was played 25 hours ago. The result is ordered by id and not by
// age or order of entry.
TEST(Cleanup, Candidates) {
    constexpr std::int64_t kNow = 1'000'000'000'000;
    PodcastDb db;
    podcast::Show s;
    s.feed_url = "s";
    s.cleanup_days = 1;
    // The same show with cleanup set to 0, which turns it off however long ago an episode was
    // played.
    podcast::Show never = s;
    never.feed_url = "never";
    never.cleanup_days = 0;
    db.shows = {s, never};
    auto played = [](std::int64_t at, bool file = true) {
        podcast::EpisodeState st;
        st.played = true;
        st.played_at = at;
        if (file)
            st.file = "f.mp3";
        return st;
    };
    db.states["s"]["b"] = played(kNow - 86'400'000);
    db.states["s"]["a"] = played(kNow - 90'000'000);
    db.states["s"]["ab"] = played(kNow - 86'400'000);
    db.states["s"]["young"] = played(kNow - 86'399'999);
    // A played time of 0 means the time is not known. Taken as a date it would be the oldest of
    // all, so it must not qualify.
    db.states["s"]["zero"] = played(0);
    // Played 5 ms in the future, as after a clock change. The age is negative, and arithmetic
    // without a sign would turn it into a huge one.
    db.states["s"]["future"] = played(kNow + 5);
    db.states["s"]["nofile"] = played(kNow - 90'000'000, false);
    db.states["s"]["unplayed"].file = "u.mp3";
    db.states["never"]["old"] = played(1);
    EXPECT_EQ(podcast_dl::cleanup_candidates(db, kNow),
              (std::vector<podcast_dl::Pair>{{"s", "a"}, {"s", "ab"}, {"s", "b"}}));
}

TEST_F(Downloads, HousekeepingDeletesThenDownloads) {
    episodes_.ranged("/new.mp3", content(50));
    state_->store->with_document([&](PodcastDb& db) {
        db.shows[0].cleanup_days = 1;
        db.shows[0].auto_download = 1;
        db.shows[0].episodes = {{"new", "New", "", 0, 0, episodes_.url("/new.mp3")}};
        auto& st = db.states[std::string(kFeed)]["old"];
        st.played = true;
        // Exactly one day on the fixture's clock, the least age that qualifies with cleanup set to
        // 1.
        st.played_at = now_ - 86'400'000;
        st.file = "gone.mp3";
    });
    // The cleanup is finished first and the downloads run in the background afterwards, so the
    // events are collected until "done" arrives.
    podcast::housekeeping(app_);
    std::vector<Event> seen;
    for (int i = 0; i < 3000 && (seen.empty() || seen.back().state != "done"); ++i) {
        std::this_thread::sleep_for(10ms);
        for (auto& e : events())
            seen.push_back(e);
    }
    ASSERT_GE(seen.size(), 2u);
    // The order matters: space is freed before new files are fetched.
    EXPECT_EQ(seen.front().state, "deleted");
    EXPECT_EQ(seen.back().state, "done");
    EXPECT_FALSE(stored("old").file);
    EXPECT_TRUE(stored("new").file);

    // After a podcasts.json that did not load, nothing is deleted without the user asking.
    state_->load_outcome = store::LoadOutcome::Corrupt;
    // The episode is old enough to be deleted by its played time, so only the load outcome can be
    // what spares it.
    state_->store->with_document([&](PodcastDb& db) {
        auto& st = db.states[std::string(kFeed)]["old"];
        st.played = true;
        st.played_at = 1;
        st.file = "x.mp3";
    });
    podcast::housekeeping(app_);
    EXPECT_EQ(stored("old").file, "x.mp3");
}

// ---- Settings and marks ----------------------------------------------------------------

TEST_F(Downloads, UpdateSnapsAndClamps) {
    struct Case {
        lib::Json patch;
        double speed;
        std::uint32_t auto_download, cleanup_days;
    };
    // All rows change the same show, so a value set in one row is still expected in the next.
    // Counts snap to the nearest allowed value, and a tie goes down: 2 becomes 1 and 4 becomes 3.
    // For the days, 18 is 11 from 7 and 12 from 30 and becomes 7, 19 becomes 30, and 4, midway
    // between 1 and 7, becomes 1. Speed is held between 0.25 and 4, and null leaves a setting
    // alone.
    const std::vector<Case> cases = {
        {{{"autoDownload", 2}}, 1.0, 1, 0},
        {{{"autoDownload", 4}}, 1.0, 3, 0},
        {{{"autoDownload", 1000}}, 1.0, 5, 0},
        {{{"cleanupDays", 18}}, 1.0, 5, 7},
        {{{"cleanupDays", 19}}, 1.0, 5, 30},
        {{{"cleanupDays", 4}}, 1.0, 5, 1},
        {{{"speed", 0.1}}, 0.25, 5, 1},
        {{{"speed", 10}}, 4.0, 5, 1},
        {{{"speed", 1}, {"notify", nullptr}}, 1.0, 5, 1},
    };
    for (const auto& c : cases) {
        auto answer = call("podcast_update", {{"feedUrl", kFeed}, {"patch", c.patch}});
        ASSERT_TRUE(answer.ok) << c.patch.dump() << answer.error;
        EXPECT_EQ(answer.value["speed"], c.speed) << c.patch.dump();
        EXPECT_EQ(answer.value["autoDownload"], c.auto_download) << c.patch.dump();
        EXPECT_EQ(answer.value["cleanupDays"], c.cleanup_days) << c.patch.dump();
    }
    // Numbers outside the range are adjusted, but a value of the wrong type is refused, and so is
    // a negative or fractional count.
    for (lib::Json bad : {lib::Json{{"autoDownload", 1.5}}, lib::Json{{"autoDownload", -1}},
                          lib::Json{{"speed", "fast"}}, lib::Json{{"notify", 1}}}) {
        auto answer = call("podcast_update", {{"feedUrl", kFeed}, {"patch", bad}});
        EXPECT_FALSE(answer.ok) << bad.dump();
    }
    // Feed addresses are compared exactly, so one more slash makes it a show the user does not
    // follow.
    auto unknown = call("podcast_update",
                        {{"feedUrl", std::string(kFeed) + "/"}, {"patch", lib::Json::object()}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "You're not subscribed to this podcast");
    // After the refused patches the show still has the values of the last good row.
    auto d = state_->store->copy();
    EXPECT_EQ(d.shows[0].speed, 1.0);
    EXPECT_EQ(d.shows[0].auto_download, 5u);
}

TEST_F(Downloads, MarksKeepTheFirstPlayedTime) {
    // Sends one patch and returns the state stored afterwards. The feed is not among the shows, so
    // marks are kept without a subscription.
    auto mark = [&](lib::Json patch, const char* id = "m") {
        auto answer =
            call("podcast_mark_episode",
                 {{"feedUrl", "https://not-subscribed"}, {"episodeId", id}, {"patch", patch}});
        EXPECT_TRUE(answer.ok) << answer.error;
        EXPECT_TRUE(answer.value.is_null());
        return state_->store->with_document([&](const PodcastDb& db) {
            return podcast::episode_state(db.states, "https://not-subscribed", id);
        });
    };
    auto st = mark({{"played", true}, {"position", 0}});
    EXPECT_TRUE(st.played);
    EXPECT_EQ(st.played_at, now_.load());
    now_ += 1000;
    st = mark({{"played", true}});
    // The clock has moved on by a second, but marking an episode that is already played keeps the
    // first time. Cleanup measures age from it, so a repeated mark must not delay the deletion.
    EXPECT_EQ(st.played_at, now_.load() - 1000);
    st = mark({{"position", 12.5}});
    EXPECT_EQ(st.position, 12.5);
    st = mark({{"position", -5}});
    // A negative position is ignored without an error and the earlier one stays.
    EXPECT_EQ(st.position, 12.5);
    st = mark({{"played", false}});
    EXPECT_FALSE(st.played);
    // Taking the mark back resets the time to 0 but keeps the position.
    EXPECT_EQ(st.played_at, 0);
    EXPECT_EQ(st.position, 12.5);
    st = mark(lib::Json::object(), "fresh");
    EXPECT_EQ(st, podcast::EpisodeState{});
    // episode_state gives the same default for an episode with no entry, so the map itself is
    // asked whether the empty patch created one.
    EXPECT_TRUE(state_->store->with_document([](const PodcastDb& db) {
        return db.states.at("https://not-subscribed").contains("fresh");
    }));
}

// ---- The loop's steps --------------------------------------------------------------------

TEST_F(Downloads, OrphanFoldersAtStart) {
    fs::path root = *state_->download_dir;
    fs::path mine = podcast_dl::show_dir(root, kFeed);
    std::string other = hash::fnv1a64_key("https://gone");
    // The subscribed show's own key in capitals. Folder names are compared exactly, so this one
    // belongs to no show and is removed.
    std::string upper = hash::fnv1a64_key(kFeed);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    fs::create_directories(mine / "keep");
    fs::create_directories(root / other / "x");
    fs::create_directories(root / upper);
    // A plain file in the download folder is nobody's show folder and has to stay.
    write(root / "loose.txt", "x");
    radiotest::LogCapture log;
    podcast_dl::startup_steps(app_);
    EXPECT_TRUE(fs::exists(mine / "keep"));
    EXPECT_FALSE(fs::exists(root / other));
    EXPECT_FALSE(fs::exists(root / upper));
    EXPECT_TRUE(fs::exists(root / "loose.txt"));
    // The two are the folder of the unknown feed, removed with its contents, and the one in
    // capitals.
    EXPECT_TRUE(log.has("removed 2 orphan podcast folders"));

    // Not after a podcasts.json that did not load.
    fs::create_directories(root / other);
    // When the document did not load, the list of shows is empty and every folder would look like
    // an orphan, so nothing may be removed.
    for (auto outcome : {store::LoadOutcome::Corrupt, store::LoadOutcome::Unreadable}) {
        state_->load_outcome = outcome;
        podcast_dl::startup_steps(app_);
        EXPECT_TRUE(fs::exists(root / other));
    }
}

TEST(Notifications, TitlesAndBodies) {
    radiotest::Environment english;
    podcast::NewEpisodes one{"A & B", {ep("x")}, true};
    one.episodes[0].title = "<b>Ep</b>";
    auto n = podcast_dl::notice_of(one);
    EXPECT_EQ(n.title, "New episode \u00B7 A & B");
    EXPECT_EQ(n.body, "<b>Ep</b>");
    podcast::NewEpisodes three{"S", {ep("1"), ep("2"), ep("3")}, true};
    three.episodes[0].title = "First";
    // The first title stands for the group and the rest is a number: three episodes give one title
    // and 3 - 1 = 2 more.
    EXPECT_EQ(podcast_dl::notice_of(three).body, "First and 2 more");

    shell::FakeApp app;
    // The last value is the show's notify setting. It is off here, so only two of the three shows
    // lead to a notification.
    podcast::NewEpisodes off{"Off", {ep("x")}, false};
    podcast_dl::notify_new_episodes(app, {one, off, three});
    ASSERT_EQ(app.notifications.size(), 2u);
    EXPECT_EQ(app.notifications[0].first, "New episode \u00B7 A & B");
    // notice_of returns plain text and the escaping happens on sending, because the body may be
    // read as markup. The title is sent as it is, with its bare "&".
    EXPECT_EQ(app.notifications[0].second, "&lt;b&gt;Ep&lt;/b&gt;");
    EXPECT_EQ(app.notifications[1].second, "First and 2 more");
}

TEST_F(Downloads, APassRefreshesTellsThePageAndNotifies) {
    Server feeds;
    // The answer at this address can be changed between passes, which lets the same feed gain an
    // episode and later fail.
    radiotest::Scripted feed(feeds, "/f.xml");
    auto rss = [](std::string items) {
        return R"(<rss xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel><title>Loop</title>)" +
               items + "</channel></rss>";
    };
    auto item = [](std::string id, std::string date) {
        return "<item><title>T" + id + "</title><guid>" + id + "</guid><pubDate>" + date +
               "</pubDate><enclosure url=\"https://cdn/" + id + ".mp3\"/></item>";
    };
    feed.set(200, rss(item("1", "2024-01-01 00:00:00")), "application/xml");
    state_->client = radiotest::own_client();
    // Removes the fixture's show, first to test a pass with no shows and then so that the scripted
    // feed is the only one refreshed.
    state_->store->with_document([](PodcastDb& db) { db.shows.clear(); });
    EXPECT_FALSE(podcast_dl::run_pass(app_)); // no shows: nothing at all
    EXPECT_TRUE(app_.take_events().empty());
    add_show(feeds.url("/f.xml"), {});
    state_->store->with_document([](PodcastDb& db) { db.shows[0].notify = true; });
    // All episodes are unknown on the first merge, but none is reported, so a new subscription
    // does not announce its whole back catalogue.
    ASSERT_TRUE(podcast_dl::run_pass(app_)); // first merge: nothing new
    EXPECT_TRUE(app_.notifications.empty());
    // Episode 1 is listed again under the same id, so only episode 2 may be announced.
    feed.set(200, rss(item("2", "2024-01-02 00:00:00") + item("1", "2024-01-01 00:00:00")),
             "application/xml");
    (void)app_.take_events();
    ASSERT_TRUE(podcast_dl::run_pass(app_));
    auto sent = app_.take_events();
    ASSERT_FALSE(sent.empty());
    // The page is told before anything else, and the payload is the list of show records, not just
    // a signal.
    EXPECT_EQ(sent[0].first, "podcasts-updated");
    EXPECT_EQ(sent[0].second[0]["title"], "Loop");
    ASSERT_EQ(app_.notifications.size(), 1u);
    EXPECT_EQ(app_.notifications[0].first, "New episode \u00B7 Loop");
    EXPECT_EQ(app_.notifications[0].second, "T2");

    // Every feed failing: a warn line, the event still sent, the document still dirty.
    feed.set(500);
    (void)state_->store->save();
    radiotest::LogCapture log;
    auto answer = call("podcast_refresh", lib::Json::object());
    ASSERT_TRUE(answer.ok);
    // A failed feed does not fail the command: the show is still in the answer, with the reason in
    // the log only.
    ASSERT_EQ(answer.value.size(), 1u);
    EXPECT_TRUE(log.has("refresh " + feeds.url("/f.xml") + ": Server error (500)"));
    // The store was saved just before the refresh, so the mark comes from the refresh itself.
    EXPECT_TRUE(state_->store->dirty());
}

// The pass loops without end, so the timer passed in records each wait and throws on the third to
// get out. There are no shows, so the passes between the waits have nothing to fetch.
TEST_F(Downloads, BackgroundPassWaitsThirtySecondsThenTwoHours) {
    std::vector<std::chrono::seconds> waits;
    struct Stop {};
    state_->store->with_document([](PodcastDb& db) { db.shows.clear(); });
    podcast_dl::Timer timer{[&](std::chrono::seconds s) {
        // Recorded before the throw, so the third wait is in the list too. It shows that the two
        // hours repeat and do not just follow the first 30 seconds.
        waits.push_back(s);
        if (waits.size() == 3)
            throw Stop{};
    }};
    EXPECT_THROW(podcast_dl::background_pass(app_, timer), Stop);
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s, 7200s, 7200s}));
}

} // namespace
