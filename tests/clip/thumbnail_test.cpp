// The thumbnail worker and command on real libmpv, with media made by ffmpeg.
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include "clip/thumbnail.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "shell/fake.hpp"
#include "tests/clip/media.hpp"
#include "tests/support/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using thumbnail::ThumbKey;
using Url = std::optional<std::string>;

constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();

// Only the path is built here. The folder is left for the engine's creation to make, which the
// tests below rely on.
fs::path thumbs_folder() {
    return media::dir() / "data" / "cache" / "thumbs";
}

// The engine's waits stretched for a machine under load; the tests of the limits set their own.
thumbnail::Timing patient() {
    // Only these two waits are changed; the other members keep their defaults.
    thumbnail::Timing t;
    t.engine_deadline = 20s;
    t.reply_wait = 30s;
    return t;
}

// Each call makes a separate state, so cached frames, a running worker or a failed engine do not
// carry over from one test to the next.
std::shared_ptr<thumbnail::ThumbnailState> new_state(thumbnail::Timing timing = patient(),
                                                     fs::path folder = thumbs_folder()) {
    return thumbnail::make_state({}, std::move(folder), std::move(timing));
}

// One call; its answer arrives on the future.
std::future<Url> ask(thumbnail::ThumbnailState& state, const std::string& path, double time,
                     bool exact) {
    // The answer can come from the worker's thread after this function has returned, so the
    // callback shares ownership of the promise. A second answer would throw from set_value, and a
    // callback dropped without an answer would make the future throw.
    auto promise = std::make_shared<std::promise<Url>>();
    auto future = promise->get_future();
    thumbnail::thumbnail_at(state, path, time, exact,
                            [promise](Url url) { promise->set_value(std::move(url)); });
    return future;
}

// The default limit lies above the 30 s reply wait of patient(), so the command's own null comes
// first. A future can be read once, so call this once for each request.
Url get(std::future<Url>& f, std::chrono::milliseconds limit = 40s) {
    if (f.wait_for(limit) != std::future_status::ready) {
        // An empty answer is a valid result, so a timeout has to be recorded as a failure of its
        // own.
        ADD_FAILURE() << "no answer within " << limit.count() << " ms";
        return std::nullopt;
    }
    return f.get();
}

struct Jpeg {
    int width = 0, height = 0;
};
// Decodes the data URL's header; zero size when it is not a JPEG data URL.
Jpeg jpeg_of(const Url& url) {
    constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
    if (!url || !url->starts_with(kPrefix))
        return {};
    const std::string b64 = url->substr(kPrefix.size());
    // Decoding yields three bytes for every four characters, so a buffer as long as the text is
    // more than enough.
    std::vector<unsigned char> bytes(b64.size());
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    // The decoder returns -1 for malformed text. The length is tested first, so the two marker
    // bytes are read only when they exist. Padding is counted as trailing zero bytes, which do not
    // disturb reading the header.
    if (n < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return {};
    tjhandle tj = tjInitDecompress();
    Jpeg j;
    int sub = 0, space = 0;
    // Only the header is parsed: the size is checked, not the picture itself.
    if (tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(n), &j.width, &j.height,
                            &sub, &space) != 0)
        j = {};
    tjDestroy(tj);
    return j;
}

TEST(ThumbnailKey, TimesQuantizeToTenthsOrTwoSeconds) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double time;
        bool exact;
        std::optional<std::int64_t> key;
    };
    // Exact times are cut down to tenths: 0.35 s is 3.5 tenths, key 3. The others are rounded to
    // the nearest two seconds: 3.0 / 2 = 1.5 gives 2, and 2.9 / 2 = 1.45 gives 1. Negative times
    // fall to 0, huge ones saturate, and a time that is not finite has no key.
    const Case cases[] = {
        {0.35, true, 3},
        {3.0, false, 2},
        {2.9, false, 1},
        {-5, true, 0},
        {-5, false, 0},
        {-0.0, true, 0},
        {0, false, 0},
        {1e20, true, kInt64Max},
        {1e300, false, kInt64Max},
        {nan, true, std::nullopt},
        {inf, false, std::nullopt},
        {-inf, true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thumbnail::time_key(c.time, c.exact), c.key) << c.time << " " << c.exact;
}

TEST(ThumbnailKey, PathChecksAndKeyPaths) {
    // Blank paths and schemes other than file are refused. The scheme is matched without regard to
    // case, and a leading space does not make a path unacceptable.
    const std::pair<std::string, bool> checks[] = {
        {"", false},
        {"   ", false},
        {"://x", false},
        {"http://x/a.mp4", false},
        {"smb://h/a.mkv", false},
        {"file:///v/a.mkv", true},
        {"FILE:///v/a.mkv", true},
        {" /v/a.mkv", true},
        {"/v/a.mkv", true},
    };
    for (const auto& [path, ok] : checks)
        EXPECT_EQ(thumbnail::acceptable_path(path), ok) << path;
    EXPECT_EQ(thumbnail::key_path("file:///v/a%20b.mkv"), "/v/a%20b.mkv");
    EXPECT_EQ(thumbnail::key_path("FILE:///v/a.mkv"), "FILE:///v/a.mkv");
    EXPECT_EQ(thumbnail::key_path(" /v/a.mkv"), " /v/a.mkv");
}

TEST(ThumbnailCache, KeepsTheMostRecentlyUsed256) {
    thumbnail::ResultCache cache(256);
    auto key = [](int i) { return ThumbKey{"/v/a.mkv", i, false}; };
    for (int i = 0; i < 256; ++i)
        cache.insert(key(i), "u" + std::to_string(i));
    // Keys 0 to 255 fill the cache. Reading key 0 moves it to the front, which leaves key 1 as the
    // oldest, and so key 1 goes when key 256 arrives.
    EXPECT_EQ(cache.hit(key(0)), "u0"); // now the most recent
    cache.insert(key(256), "u256");
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_TRUE(cache.contains(key(0)));
    EXPECT_FALSE(cache.contains(key(1)));
    EXPECT_TRUE(cache.contains(key(256)));
    EXPECT_FALSE(cache.contains(ThumbKey{"/v/a.mkv", 2, true})); // all three members count
    // Inserting a key that is present replaces its value and does not push another entry out.
    cache.insert(key(2), "again");
    EXPECT_EQ(cache.hit(key(2)), "again");
    EXPECT_EQ(cache.size(), 256u);
}

// Frames of a crafted tall video are megabytes each: the cache holds 32 MiB of them at most,
// dropping the least recently used first.
TEST(ThumbnailCache, StaysWithinItsBytes) {
    thumbnail::ResultCache cache(256);
    auto key = [](int i) { return ThumbKey{"/v/tall.mkv", i, true}; };
    const std::size_t big = 3u << 20; // a 240 x 15,360 noise frame's data URL
    std::size_t peak = 0;
    for (int i = 0; i < 24; ++i) {
        cache.insert(key(i), std::string(big, static_cast<char>('a' + i)));
        // The size is sampled after each insert, so the bound must hold all the way and not only
        // at the end.
        peak = std::max(peak, cache.bytes());
    }
    EXPECT_LE(peak, thumbnail::kCacheBytes);
    // An entry counts its URL and the 11 bytes of its path. 33,554,432 / 3,145,739 is 10.67, so
    // ten entries fit.
    EXPECT_EQ(cache.size(), thumbnail::kCacheBytes / (big + 11));
    EXPECT_TRUE(cache.contains(key(23)));
    EXPECT_FALSE(cache.contains(key(0)));
    // Replacing an entry counts its bytes once; small entries fill up to the count again.
    cache.insert(key(23), "small");
    for (int i = 1000; i < 1300; ++i)
        cache.insert(key(i), "u");
    EXPECT_EQ(cache.size(), 256u);
    // One byte of URL and 11 of path make 12 for each entry. The 300 inserts have pushed out
    // "small" and the big entries, so none of their bytes may still be counted.
    EXPECT_EQ(cache.bytes(), 256u * 12);
    // An entry above the whole bound is not kept, and takes nothing else with it but its room.
    cache.insert(key(1), std::string(thumbnail::kCacheBytes, 'x'));
    EXPECT_FALSE(cache.contains(key(1)));
    EXPECT_LE(cache.bytes(), thumbnail::kCacheBytes);
}

TEST(ThumbnailEngine, BackoffAndOptions) {
    thumbnail::CreationBackoff backoff(30s);
    const auto t0 = thumbnail::Clock::now();
    EXPECT_TRUE(backoff.may_try(t0));
    backoff.failed(t0);
    EXPECT_FALSE(backoff.may_try(t0 + 10s));
    // The wait has to be exceeded: exactly 30 s after the failure is still too early.
    EXPECT_FALSE(backoff.may_try(t0 + 30s));
    EXPECT_TRUE(backoff.may_try(t0 + 31s));
    const auto options = thumbnail::engine_options(64);
    ASSERT_EQ(options.size(), 28u);
    // Entries are checked by position, so a change in the order of the options shows up here as
    // well. The thread count is held between 2 and 8: 64 gives 8, and 1 gives 2.
    EXPECT_EQ(options[22], (std::pair<std::string, std::string>{"vd-lavc-threads", "8"}));
    EXPECT_EQ(options[23].second, "lavfi=[scale=w=240:h=-2,setsar=1]:o=[threads=1]");
    EXPECT_EQ(thumbnail::engine_options(1)[22].second, "2");
    const auto threads = thumbnail::decoder_threads();
    EXPECT_GE(threads, 2u);
    EXPECT_LE(threads, 8u);
}

TEST(ThumbnailAt, RejectedPathsAndCacheHitsNeedNoWorker) {
    auto state = new_state();
    // The one second limit is far below the reply wait, so these nulls must come from the path
    // check and not from a timeout.
    for (const std::string path : {"", "  ", "http://127.0.0.1/a.mp4", "://x"})
        EXPECT_EQ(get(*std::make_shared<std::future<Url>>(ask(*state, path, 1, false)), 1s),
                  std::nullopt);
    auto nan = ask(*state, "/v/a.mkv", std::nan(""), false);
    EXPECT_EQ(get(nan, 1s), std::nullopt);
    // The entry is put in directly, under the path without its scheme. 0.31 s exact gives key 3,
    // and the file does not exist, so a hit cannot depend on opening it.
    state->shared->cache.insert({"/gone/a.mkv", 3, true}, "data:cached");
    auto hit = ask(*state, "file:///gone/a.mkv", 0.31, true);
    EXPECT_EQ(get(hit, 1s), "data:cached");
    EXPECT_FALSE(state->started);
}

class ThumbnailWorker : public ::testing::Test {
  protected:
    // The file is shared with other test programs, so a test that deletes its source has to work
    // on a copy.
    static fs::path hd() { return media::hd_mp4(); }
};

TEST_F(ThumbnailWorker, FramesAre240WideJpegsAndStayCachedOnceTheFileIsGone) {
    auto state = new_state();
    const auto copy = media::dir() / "hd-copy.mp4";
    fs::copy_file(hd(), copy, fs::copy_options::overwrite_existing);
    auto first = ask(*state, copy.string(), 4.2, false);
    const auto url = get(first);
    const auto jpeg = jpeg_of(url);
    EXPECT_EQ(jpeg.width, 240);
    // 1920 x 1080 at a width of 240 would be 135 high; the filter's h=-2 asks for an even height,
    // hence 136.
    EXPECT_EQ(jpeg.height, 136);
    auto exact = ask(*state, "file://" + copy.string(), 7.31, true);
    EXPECT_EQ(jpeg_of(get(exact)).width, 240);
    EXPECT_TRUE(fs::exists(thumbs_folder()));
    EXPECT_TRUE(fs::is_empty(thumbs_folder())); // frames never touch the disk

    fs::remove(copy);
    // The file is gone, so the same URL can only come from the cache: 3.9 / 2 and 4.2 / 2 both
    // round to 2.
    auto again = ask(*state, copy.string(), 3.9, false); // key 2, as 4.2 gave
    EXPECT_EQ(get(again, 1s), url);
}

TEST_F(ThumbnailWorker, NothingForAudioOnlyOrAFileWithoutVideo) {
    thumbnail::Timing timing = patient();
    timing.engine_deadline = 4s; // the worker, not the command's 30 s, gives the null
    auto state = new_state(timing);
    const auto garbage = media::dir() / "random.mp4";
    {
        // The fixed seed gives the same bytes in every run. The enclosing block closes the file,
        // and so flushes it, before the worker opens it.
        std::mt19937 gen(3);
        std::ofstream out(garbage, std::ios::binary);
        for (int i = 0; i < 65536; ++i)
            out.put(static_cast<char>(gen()));
    }
    // Both files go through one state, so the second request also shows that the worker goes on
    // after a failure.
    for (const auto& path : {media::audio_m4a(), garbage}) {
        const auto started = std::chrono::steady_clock::now();
        auto f = ask(*state, path.string(), 1, false);
        EXPECT_EQ(get(f), std::nullopt) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << path;
    }
}

TEST_F(ThumbnailWorker, OnlyTheNewestOfAQuickSeriesIsRendered) {
    auto state = new_state();
    // A FIFO that never delivers data holds the worker in its wait for the first frame.
    const auto fifo = media::dir() / "stall.mp4";
    // mkfifo fails on an existing path, as when the test is repeated in one process.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // On Linux, opening a FIFO for both reading and writing does not block. While this descriptor
    // is open the FIFO has a writer, so the engine neither hangs in its open nor sees an end of
    // file. It is closed only after the last answer.
    const int keep_open = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(keep_open, 0);
    auto first = ask(*state, fifo.string(), 1, false);
    // Waits up to 10 s for the worker to take the first request. Without this, the later requests
    // could arrive before the worker had begun to stall.
    for (int i = 0; i < 2000 && !state->shared->busy; ++i) // after the engine is made
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(state->shared->busy);
    // The second names the FIFO too: should the woken worker take it before the third comes,
    // it stalls there until the third supersedes it, so its answer is null either way.
    auto second = ask(*state, fifo.string(), 2, false);
    auto third = ask(*state, hd().string(), 6, false);
    // Five seconds is below both the engine's 20 s deadline and the 30 s reply wait, so these
    // nulls come from being superseded.
    EXPECT_EQ(get(second, 5s), std::nullopt);
    EXPECT_EQ(get(first, 5s), std::nullopt);
    EXPECT_EQ(jpeg_of(get(third)).width, 240);
    ::close(keep_open);
}

TEST_F(ThumbnailWorker, AnIdleEngineLetsGoOfItsFile) {
    thumbnail::Timing timing = patient();
    timing.idle = 150ms;
    auto state = new_state(timing);
    auto f = ask(*state, hd().string(), 2, false);
    ASSERT_EQ(jpeg_of(get(f)).width, 240);
    mpv::InstanceRef engine;
    {
        // The worker's thread also uses this member, so it is copied under the mutex. The copied
        // reference keeps the engine alive for the queries made after the lock is released.
        std::lock_guard lock(state->shared->engine_mutex);
        engine = state->shared->engine;
    }
    ASSERT_TRUE(engine);
    for (const char* script : {"load-stats-overlay", "load-osd-console", "load-auto-profiles"})
        EXPECT_EQ(mpv::get_property(*engine, script), false) << script;
    bool idle = false;
    // Polls for up to 10 s. idle-active turns true once mpv has no file loaded.
    for (int i = 0; i < 500 && !idle; ++i) {
        std::this_thread::sleep_for(20ms);
        auto v = mpv::get_property(*engine, "idle-active");
        idle = v && *v == true;
    }
    EXPECT_TRUE(idle);
    // 4.1 s has key 2 while the first request had key 1, so the cache cannot answer and the engine
    // has to load the file.
    auto again = ask(*state, hd().string(), 4.1, false); // loads the file again
    EXPECT_EQ(jpeg_of(get(again)).width, 240);
}

TEST_F(ThumbnailWorker, AFailedEngineIsRetriedOnlyAfterThirtySeconds) {
    // Atomic because the worker's thread may read the clock while the test moves it. Shifting the
    // clock spares the test a real wait of 30 s.
    std::atomic<std::int64_t> offset_s{0};
    thumbnail::Timing timing = patient();
    timing.now = [&] { return thumbnail::Clock::now() + std::chrono::seconds(offset_s.load()); };
    // A plain file stands where the parent of the thumbs folder should be, so the folder cannot be
    // created and the engine fails.
    const auto blocker = media::dir() / "not-a-folder";
    fs::remove_all(blocker); // a folder when the test ran before in this process
    std::ofstream(blocker) << "x";
    auto state = new_state(timing, blocker / "thumbs");
    auto first = ask(*state, hd().string(), 2, false);
    EXPECT_EQ(get(first), std::nullopt);
    fs::remove(blocker); // creation would work now
    offset_s = 10;
    auto soon = ask(*state, hd().string(), 2, false);
    EXPECT_EQ(get(soon, 5s), std::nullopt); // the worker's null: the command waits 30 s
    offset_s = 31;
    // The same path and time are asked for all three times, so a frame here also shows that the
    // earlier nulls were not cached.
    auto later = ask(*state, hd().string(), 2, false);
    EXPECT_EQ(jpeg_of(get(later)).width, 240);
    EXPECT_TRUE(fs::is_directory(blocker / "thumbs"));
}

TEST_F(ThumbnailWorker, AfterAPanicCacheHitsAreStillServed) {
    thumbnail::Timing timing = patient();
    auto state = new_state(timing);
    std::promise<void> thrown;
    // The promise is set before the throw, so the test knows that the callback ran. The frame must
    // be cached by then, as the later hit depends on it.
    thumbnail::thumbnail_at(*state, hd().string(), 2, false, [&](Url) {
        thrown.set_value();
        throw std::runtime_error("reply failed");
    });
    ASSERT_EQ(thrown.get_future().wait_for(40s), std::future_status::ready);
    // Gives the exception time to leave the callback and end the worker before the next requests.
    std::this_thread::sleep_for(50ms);
    state->shared->timing.reply_wait = 300ms; // read by the command only
    // 2.2 s shares key 1 with the first request and is answered from the cache. 8 s has key 4, so
    // it needs a worker and runs into the 300 ms limit.
    auto hit = ask(*state, hd().string(), 2.2, false);
    EXPECT_EQ(jpeg_of(get(hit, 1s)).width, 240);
    auto miss = ask(*state, hd().string(), 8, false); // no worker: the time limit answers
    EXPECT_EQ(get(miss, 10s), std::nullopt);
}

TEST(ThumbnailCommand, FromThePagesBridge) {
    shell::FakeApp app;
    app.states().manage(new_state());
    lib::Dispatcher dispatcher(app);
    dispatcher.bind(thumbnail::kCommands);
    using OJson = nlohmann::ordered_json;
    // "exact" is left out here, so the command has to accept a call without it.
    auto frame = testcall::call<OJson>(dispatcher, "thumbnail_at",
                                       {{"path", media::hd_mp4().string()}, {"time", 3}});
    ASSERT_TRUE(frame.ok) << frame.error;
    ASSERT_TRUE(frame.value.is_string());
    EXPECT_EQ(jpeg_of(frame.value.get<std::string>()).width, 240);
    auto http =
        testcall::call<OJson>(dispatcher, "thumbnail_at",
                              {{"path", "http://127.0.0.1/a.mp4"}, {"time", 3}, {"exact", true}});
    // A refused path is a successful call with a null value. Only arguments of the wrong type,
    // such as the numeric path below, make the call itself fail.
    ASSERT_TRUE(http.ok);
    EXPECT_TRUE(http.value.is_null());
    auto bad = testcall::call<OJson>(dispatcher, "thumbnail_at", {{"path", 1}, {"time", 3}});
    EXPECT_FALSE(bad.ok);
}

} // namespace
