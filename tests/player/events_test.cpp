/*
 * Checks the rules for what the player reports and when: property changes thinned out by time, the
 * timeline derived from the playing record, and the reason given when something does not open. The
 * current instant is passed in as an argument, so the tests count from a fixed t0 and never sleep.
 * PropertyThrottle keeps its state in the object, while publish_timeline is a free function that
 * remembers its last publication between calls.
 */
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include <gtest/gtest.h>

#include "player/events.hpp"

using namespace std::chrono_literals;
using player::Clock;
using player::PropertyThrottle;

namespace {
const Clock::time_point t0{};
}

TEST(Coalescing, FirstChangeAtOnceThenHeldUntilTheWindowEnds) {
    PropertyThrottle t;
    // Negative means that nothing is held and there is no deadline to wait for.
    EXPECT_EQ(t.wait_timeout(), -1.0);
    EXPECT_TRUE(t.offer("time-pos", 1.0, t0));
    EXPECT_FALSE(t.offer("time-pos", 2.0, t0 + 10ms));
    EXPECT_FALSE(t.offer("time-pos", 3.0, t0 + 20ms)); // replaces the held 2.0
    // No instant is passed in, so the answer is the full window in seconds, although at 20 ms only
    // 13 ms of it are left.
    EXPECT_DOUBLE_EQ(t.wait_timeout(), 0.033);
    EXPECT_TRUE(t.due(t0 + 32ms).empty());
    // The window includes its end: nothing is due at 32 ms, and the value is at 33 ms.
    auto due = t.due(t0 + 33ms);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].name, "time-pos");
    EXPECT_EQ(due[0].value, 3.0);
    EXPECT_FALSE(t.holding());
    // The flush counts as a send: the next change waits for its own window.
    EXPECT_FALSE(t.offer("time-pos", 4.0, t0 + 40ms));
}

TEST(Coalescing, ChangeAtTheWindowsEndGoesOutAndDropsTheHeldValue) {
    PropertyThrottle t;
    EXPECT_TRUE(t.offer("time-pos", 1.0, t0));
    EXPECT_FALSE(t.offer("time-pos", 2.0, t0 + 5ms));
    // Exactly one window after the last send, this change goes out itself. The held 2.0 has to be
    // dropped with it, or an older value would arrive after a newer one.
    EXPECT_TRUE(t.offer("time-pos", 3.0, t0 + 33ms));
    EXPECT_TRUE(t.due(t0 + 100ms).empty()); // 2.0 never follows 3.0
}

TEST(Coalescing, NamesAreIndependentAndClockGoingBackHolds) {
    PropertyThrottle t;
    EXPECT_TRUE(t.offer("percent-pos", 1, t0));
    EXPECT_FALSE(t.offer("percent-pos", 2, t0 + 1ms));
    EXPECT_TRUE(t.offer("time-pos", 5, t0 + 2ms)); // not delayed by the held percent-pos
    EXPECT_FALSE(t.offer("time-pos", 6, t0 - 1s)); // earlier instant: no time has passed
}

TEST(Coalescing, TheFourteenNames) {
    EXPECT_TRUE(player::is_coalesced("time-pos"));
    EXPECT_TRUE(player::is_coalesced("decoder-frame-drop-count"));
    EXPECT_FALSE(player::is_coalesced("pause"));
    EXPECT_FALSE(player::is_coalesced("volume"));
    // Names are compared exactly, so a capital letter makes a different property.
    EXPECT_FALSE(player::is_coalesced("Time-pos"));
}

TEST(Timeline, Snapshots) {
    using player::TimelineProgress;
    struct Case {
        player::NowPlaying record;
        player::TimelineSnapshot expected;
    };
    auto np = [](double d, double p, bool idle, bool paused, std::optional<std::string> kind) {
        player::NowPlaying r;
        r.duration = d;
        r.position = p;
        r.idle = idle;
        r.paused = paused;
        r.kind = std::move(kind);
        return r;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Times become whole milliseconds, rounded down: 1.2345 s gives 1234. The position is kept
    // within the duration, so -5 gives 0 and 250 of 100 s gives 100000. Radio, an idle player and
    // a duration that is not a number have no timeline, whatever the position says. Of the two
    // flags, the first is false only when idle, the second also when paused.
    const Case cases[] = {
        {np(300, 20, false, false, "radio"), {0, 0, TimelineProgress::None, true, true}},
        {np(100, -5, false, false, {}), {0, 100000, TimelineProgress::Normal, true, true}},
        {np(100, 250, false, true, {}), {100000, 100000, TimelineProgress::Paused, true, false}},
        {np(nan, 5, false, false, {}), {0, 0, TimelineProgress::None, true, true}},
        {np(100, 50, true, true, "video"), {0, 0, TimelineProgress::None, false, false}},
        {np(10, 1.2345, false, false, {}), {1234, 10000, TimelineProgress::Normal, true, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(player::now_playing_timeline(c.record), c.expected);
}

TEST(Timeline, PositionAtMostOncePerSecondOtherChangesAtOnce) {
    player::NowPlaying r;
    r.idle = false;
    r.duration = 100;
    int published = 0;
    // The last step is at 59 x 33 = 1947 ms, so one publication at the start and one after a full
    // second make two; the bounds leave room for a third.
    for (int i = 0; i < 60; ++i) { // 2 s of 33 ms steps
        r.position = i * 0.033;
        if (player::publish_timeline(r, t0 + i * 33ms))
            ++published;
    }
    EXPECT_GE(published, 2);
    EXPECT_LE(published, 3);
    // A pause is not a change of position, so it does not wait for the rest of the second.
    r.paused = true;
    EXPECT_TRUE(player::publish_timeline(r, t0 + 60 * 33ms + 1ms));
    EXPECT_FALSE(player::publish_timeline(r, t0 + 60 * 33ms + 2ms)); // nothing changed
}

TEST(OpenFailure, LocalPathsSayWhyTheyDidNotOpen) {
    namespace fs = std::filesystem;
    const auto dir =
        fs::temp_directory_path() / ("quen-open-failure-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "here.mp3") << "x";
    const auto here = (dir / "here.mp3").string();
    const auto gone = (dir / "gone.mp3").string();
    const std::optional<std::string> missing = "No such file or directory";
    // Only local paths and file urls get a reason here; other schemes and an empty address give
    // none. For a path below a regular file the system reports "Not a directory", yet the expected
    // text is that of a missing file.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {here, std::nullopt},
        {dir.string(), std::nullopt}, // a folder is libmpv's to judge
        {gone, missing},
        {(dir / "no-folder" / "x.mp3").string(), missing},
        {here + "/x.mp3", missing}, // a file where a folder should be
        {"file://" + gone, missing},
        {"file://" + (dir / "gone%20too.mp3").string(), missing},
        {"file://" + here, std::nullopt},
        {"http://127.0.0.1:9/gone.mp3", std::nullopt},
        {"kbox://channel/1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [address, why] : cases)
        EXPECT_EQ(player::local_open_failure(address), why) << address;
    fs::remove_all(dir);
}

TEST(OpenFailure, NetworkReasonsComeFromTheEngineLog) {
    // The reason is a short text without address or port. A connection failure of another kind,
    // such as an unreachable network, becomes "Connection failed". An HTTP error keeps its code
    // but not the phrase after it, and the two digits of "HTTP error 50" are not taken for a code.
    // A line that says only that opening failed gives no reason.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"tcp: Connection to tcp://127.0.0.1:1 failed: Connection refused", "Connection refused"},
        {"tcp: Connection to tcp://10.0.0.1:80 failed: Connection timed out",
         "Connection timed out"},
        {"tcp: Connection to tcp://10.0.0.1:80 failed: Network is unreachable",
         "Connection failed"},
        {"tcp: Failed to resolve hostname x.invalid: Name or service not known",
         "Failed to resolve hostname"},
        {"http: HTTP error 404 File not found", "HTTP error 404"},
        {"http: HTTP error 403 Forbidden", "HTTP error 403"},
        {"HTTP error 50", std::nullopt},
        {"tls: An unexpected TLS packet was received.", "TLS error"},
        {"Failed to open http://127.0.0.1:1/x.mp4.", std::nullopt},
        {"Connection to the past", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, why] : cases)
        EXPECT_EQ(player::network_failure(line), why) << line;
}
