// The commands as the product wires them, on the real task runtime.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/launch.hpp"
#include "app/setup.hpp"
#include "base/rt.hpp"
#include "commands/dispatcher.hpp"
#include "player/player.hpp"
#include "shell/fake.hpp"
#include "tests/support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Answer {
    std::mutex mutex; // guards done, ok, json
    std::condition_variable cv;
    bool done = false, ok = false;
    std::string json;

    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return done; });
    }
    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
};

void call(lib::Dispatcher& dispatcher, const std::string& name, lib::Json body, Answer& answer) {
    shell::Invocation invocation;
    invocation.command = name;
    invocation.body = std::move(body);
    invocation.responder = shell::Responder([&answer](bool ok, std::string text) {
        std::lock_guard lock(answer.mutex);
        answer.ok = ok, answer.json = std::move(text), answer.done = true;
        answer.cv.notify_all();
    });
    ASSERT_TRUE(dispatcher.invoke(std::move(invocation))) << name;
}

TEST(Wiring, EveryCommandRowHasABody) {
    shell::FakeApp app;
    lib::Dispatcher dispatcher(app);
    lib::register_all_commands(dispatcher);
    EXPECT_EQ(dispatcher.unhandled(), std::vector<std::string_view>{});
}

// The font commands read fontconfig's file: a FIFO with no data holds them in read().
TEST(Runtime, CommandsStuckOnAFifoLeaveOtherCommandsAndTimersFree) {
    const fs::path dir = fs::temp_directory_path() / ("quen-wiring-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "videos");
    std::ofstream(dir / "videos" / "a.mkv") << "x";
    const fs::path fifo = dir / "fonts.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const char* before = std::getenv("FONTCONFIG_FILE");
    const std::string saved = before ? before : "";
    ::setenv("FONTCONFIG_FILE", fifo.c_str(), 1);

    shell::FakeApp app;
    lib::Dispatcher dispatcher(app);
    lib::register_all_commands(dispatcher);
    // More stuck calls than the runtime has threads (2 to 4).
    std::array<Answer, 4> stuck;
    for (std::size_t i = 0; i < stuck.size(); ++i)
        call(dispatcher, i % 2 ? "sub_fonts" : "system_fonts", lib::Json::object(), stuck[i]);

    // A writer that stays open keeps every reader waiting in read() for data.
    int writer = -1;
    for (auto until = Clock::now() + 10s; writer < 0 && Clock::now() < until;) {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(writer, 0) << "no font command opened the FIFO";

    Answer scan;
    call(dispatcher, "library_scan", {{"folder", (dir / "videos").string()}}, scan);
    std::atomic<bool> fired = false;
    std::mutex fired_mutex; // guards nothing but the wait below
    std::condition_variable fired_cv;
    rt::after(1ms, [&] {
        fired = true;
        std::lock_guard lock(fired_mutex);
        fired_cv.notify_all();
    });
    EXPECT_TRUE(scan.wait_for(5s));
    EXPECT_TRUE(scan.ok) << scan.json;
    EXPECT_NE(scan.json.find("a.mkv"), std::string::npos) << scan.json;
    {
        std::unique_lock lock(fired_mutex);
        EXPECT_TRUE(fired_cv.wait_for(lock, 5s, [&] { return fired.load(); }));
    }
    for (auto& a : stuck)
        EXPECT_FALSE(a.finished()) << "a font command answered before its file had data";

    // End of file for every reader, also one that reaches open() only now.
    ::close(writer);
    auto all_done = [&] {
        for (auto& a : stuck)
            if (!a.finished())
                return false;
        return true;
    };
    for (auto until = Clock::now() + 30s; !all_done() && Clock::now() < until;) {
        if (int late = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); late >= 0)
            ::close(late);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(all_done());
    for (auto& a : stuck)
        EXPECT_TRUE(a.ok) << a.json; // an unreadable configuration still answers a list
    if (before)
        ::setenv("FONTCONFIG_FILE", saved.c_str(), 1);
    else
        ::unsetenv("FONTCONFIG_FILE");
    fs::remove_all(dir);
}

// A file to play starts the engine once the web process has asked for the page, not earlier:
// loading libmpv holds the loader's lock, and the main thread the starting web process needs
// waited for it. Without a file the page's first engine call or input starts it.
TEST(PlayerStart, AFileToPlayStartsTheEngineWhenThePageIsAskedFor) {
    const fs::path clip =
        fs::temp_directory_path() / ("quen-start-" + std::to_string(::getpid()) + ".mkv");
    std::ofstream(clip) << "x";
    for (const bool with_file : {true, false}) {
        SCOPED_TRACE(with_file ? "a file to play" : "nothing to play");
        shell::FakeApp app;
        std::vector<std::string> line{"/usr/bin/quen"};
        if (with_file)
            line.push_back(clip.string());
        app.states().manage(std::make_shared<launch::LaunchArgs>(launch::parse_args(line, "/")));
        auto state = std::make_shared<player::PlayerState>();
        app.states().manage(state);
        bool started = false;
        state->defer_start([&] { started = true; });
        lib::on_run_event(app, {.kind = shell::RunEventKind::Ready});
        EXPECT_FALSE(started);
        lib::on_run_event(app, {.kind = shell::RunEventKind::PageRequested});
        EXPECT_EQ(started, with_file);
    }
    fs::remove(clip);
}

// The exit's player calls run on "quen-exit": a player whose "quit" never returns holds the
// exit for the bound, not longer.
TEST(PlayerExit, APlayerThatNeverStopsHoldsTheExitOnlyForTheBound) {
    ::setenv("FAKE_MPV_QUIT_HOLDS", "1", 1);
    shell::FakeApp app;
    auto state = std::make_shared<player::PlayerState>();
    player::StartConfig config;
    config.data_dir = fs::temp_directory_path();
    config.video_output = "null";
    config.library_dirs = {fs::path(QUEN_FAKE_MPV_DIR) / "fake_mpv_ok"};
    ASSERT_TRUE(player::start(app, state, std::move(config)));
    auto mpv = player::with_mpv(*state);
    ASSERT_TRUE(mpv) << mpv.error();
    void* module = (*mpv)->api().module.get();
    auto release = reinterpret_cast<void (*)()>(dlsym(module, "fake_release_quit"));
    auto quits = reinterpret_cast<int (*)()>(dlsym(module, "fake_quits_finished"));
    ASSERT_NE(release, nullptr);
    ASSERT_NE(quits, nullptr);

    // Called from a thread of the test's own, so that a broken bound fails the test instead
    // of hanging it.
    std::promise<bool> stopped;
    auto answer = stopped.get_future();
    Clock::duration waited{};
    std::thread caller([&] {
        const auto begun = Clock::now();
        const bool in_time = lib::stop_player_at_exit(state, 300ms);
        waited = Clock::now() - begun;
        stopped.set_value(in_time);
    });
    const bool returned = answer.wait_for(5s) == std::future_status::ready;
    const int held_quits = quits();
    if (!returned)
        release();
    caller.join();
    ::unsetenv("FAKE_MPV_QUIT_HOLDS");
    ASSERT_TRUE(returned) << "the exit waited past its bound";
    EXPECT_FALSE(answer.get());
    EXPECT_GE(waited, 300ms);
    EXPECT_EQ(held_quits, 0) << "the quit was not held: the bound was not what ended the wait";

    // Let the held quit go, so that no thread of the test is left waiting.
    release();
    for (auto until = Clock::now() + 10s; quits() < 1 && Clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(quits(), 1);
    // A player that stops answers within the bound.
    EXPECT_TRUE(lib::stop_player_at_exit(state, 10s));
    EXPECT_EQ(quits(), 2);
}

} // namespace
