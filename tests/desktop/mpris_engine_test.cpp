// The media controls on the real engine, read by playerctl on a private session bus, while the
// page observes nothing at all: what the desktop shows comes from the backend's own observations.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "desktop/mpris.hpp"
#include "player/events.hpp"
#include "tests/player/fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/private_bus.hpp"

namespace {

using namespace std::chrono_literals;

const auto* const kBus = ::testing::AddGlobalTestEnvironment(new testbus::PrivateBus);

// Generous: the sanitized engine on two busy cores.
constexpr auto kWaitLimit = 30s;
// The engine's exact position and the one the desktop reads agree to a millisecond.
constexpr double kSamePosition = 0.001;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        g_usleep(20'000);
    }
    return true;
}

// The worker on the bus, its sender installed before the engine starts (as the program's
// setup does), and the engine; the page never asks to observe anything.
struct Desktop {
    std::unique_ptr<mpris::Worker> worker;
    std::string player_name; // playerctl's name for the worker's bus name
    Desktop() {
        auto started = mpris::Worker::start(mpris::Player{});
        EXPECT_TRUE(started) << started.error();
        worker = std::move(*started);
        auto* sending = worker.get();
        player::install_mpris_sender(
            [sending](player::MprisMessage m) { return sending->send(m); });
        player_name = worker->bus_name().substr(std::string("org.mpris.MediaPlayer2.").size());
        (void)fixture::real_player();
    }
    std::string ctl(const std::string& what) const {
        return run("playerctl --player='" + player_name + "' " + what + " 2>/dev/null");
    }
    double position() const {
        const auto text = ctl("position");
        return text.empty() ? -1 : std::stod(text);
    }
};

Desktop& desktop() {
    static auto* d = new Desktop(); // the sender is installed once per process
    return *d;
}

mpv::InstanceRef engine() {
    auto mpv = player::with_mpv(*fixture::real_player().state);
    EXPECT_TRUE(mpv) << mpv.error();
    return *mpv;
}

nlohmann::json engine_property(const std::string& name) {
    auto value = mpv::get_property(*engine(), name);
    return value ? *value : nlohmann::json();
}

double engine_position() {
    const auto value = engine_property("time-pos");
    return value.is_number() ? value.get<double>() : -1;
}

TEST(MediaControlsOnTheEngine, PlayPauseAndPositionNeedNoObservationOfThePage) {
    auto& d = desktop();
    ASSERT_TRUE(mpv::command(*engine(), {"loadfile", fixture::tone_mp3(60).string()}));
    EXPECT_TRUE(eventually([&] { return d.ctl("status") == "Playing"; })) << d.ctl("status");
    EXPECT_TRUE(eventually([&] { return d.position() > 0.2; })) << d.position();

    ASSERT_TRUE(mpv::set_property(*engine(), "pause", true));
    EXPECT_TRUE(eventually([&] { return d.ctl("status") == "Paused"; })) << d.ctl("status");
    // Paused, the desktop reads the engine's own position.
    EXPECT_TRUE(eventually([&] {
        return std::abs(d.position() - engine_position()) < kSamePosition;
    })) << d.position()
        << " vs " << engine_position();
    // The launcher's progress reads the same record.
    const auto timeline = player::now_playing_timeline(*player::lock_now_playing());
    EXPECT_TRUE(timeline.active);
    EXPECT_FALSE(timeline.playing);
    EXPECT_GT(timeline.position_ms, 0u);
    EXPECT_EQ(timeline.duration_ms / 1000, 60u);

    // The page saw no property of the backend's own observations.
    for (const auto& seen : fixture::real_player().app.snapshot())
        EXPECT_NE(seen.payload.value("type", ""), "property-change") << seen.payload.dump();

    ASSERT_TRUE(mpv::command(*engine(), {"stop"}));
    EXPECT_TRUE(eventually([&] { return d.ctl("status") == "Stopped"; })) << d.ctl("status");
    ASSERT_TRUE(mpv::set_property(*engine(), "pause", false)); // the engine keeps it across loads
}

TEST(MediaControlsOnTheEngine, BufferingHoldsThePositionWhileItPlays) {
    auto& d = desktop();
    const auto tone = fixture::tone_mp3(60);
    std::ifstream in(tone, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // A few seconds of the tone, then the server sends nothing more: the cache runs dry.
    constexpr std::size_t kFirstBytes = 64 * 1024;
    testnet::Server server;
    server.stall_body("/tone.mp3", bytes.substr(0, kFirstBytes), bytes.size());
    ASSERT_TRUE(mpv::set_property(*engine(), "pause", false));
    ASSERT_TRUE(mpv::command(*engine(), {"loadfile", server.url("/tone.mp3")}));

    EXPECT_TRUE(eventually([] { return engine_property("paused-for-cache") == true; }));
    EXPECT_EQ(engine_property("pause"), false);
    // Still playing to the desktop, and the position stands where the engine's stands.
    EXPECT_TRUE(eventually([&] {
        return d.ctl("status") == "Playing" &&
               std::abs(d.position() - engine_position()) < kSamePosition;
    })) << d.ctl("status")
        << " " << d.position() << " vs " << engine_position();
    EXPECT_GT(engine_position(), 0);

    ASSERT_TRUE(mpv::command(*engine(), {"stop"}));
    server.release();
}

} // namespace
