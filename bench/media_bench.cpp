// The desktop's media controls and the window placement: PropertiesChanged per second over
// steady playback, the pause-to-PlaybackStatus delay, one capture of an unchanged window, and
// the window.json writes of 100 moves in one second. On a private session bus.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

#include "desktop/mpris.hpp"
#include "desktop/winstate.hpp"
#include "shell/fake.hpp"
#include "tests/support/dbus_service.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using player::MprisProperty;

namespace {

// A dock's view of the worker: every PropertiesChanged with its keys and arrival time.
struct Listener {
    // A context of its own, so signals are handled only when this bench iterates it and never by
    // another main loop.
    GMainContext* context = g_main_context_new();
    GDBusConnection* bus = nullptr;
    // One received signal. The time is taken inside the callback, so it marks when the context
    // dispatched the signal, and a listener that is not pumped records late times.
    struct Change {
        Clock::time_point at;
        bool status = false;
        bool position = false;
    };
    std::vector<Change> changes;

    explicit Listener(const std::string& owner) {
        // GDBus delivers a subscription's callbacks in the context that was thread default when
        // the subscription was made. The push therefore has to come before the subscribe call.
        g_main_context_push_thread_default(context);
        bus = testbus::private_connection();
        g_dbus_connection_signal_subscribe(
            bus, owner.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
            "/org/mpris/MediaPlayer2", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer self) {
                // The signal carries the interface name, the dictionary of changed properties and
                // the list of invalidated names. Child 1 is the dictionary, and the call returns a
                // reference that is released below.
                GVariant* changed = g_variant_get_child_value(parameters, 1);
                Change change{.at = Clock::now()};
                // Only the presence of the key matters. The lookup returns a new reference or
                // null, so a found value is released at once and the pointer is used afterwards
                // only for the null test.
                auto has = [changed](const char* key) {
                    GVariant* value = g_variant_lookup_value(changed, key, nullptr);
                    if (value)
                        g_variant_unref(value);
                    return value != nullptr;
                };
                change.status = has("PlaybackStatus");
                change.position = has("Position");
                g_variant_unref(changed);
                // The subscription keeps a plain pointer to this object, so a Listener must stay
                // at its address while signals can arrive. The callback runs in the thread that
                // iterates the context, so the vector needs no lock.
                static_cast<Listener*>(self)->changes.push_back(change);
            },
            this, nullptr);
        // The match rule is in place once a round trip has come back.
        testbus::round_trip(bus);
        // Balances the push in the constructor; the subscription stays tied to the context it was
        // made in.
        g_main_context_pop_thread_default(context);
    }
    ~Listener() {
        g_object_unref(bus);
        g_main_context_unref(context);
    }
    // Handles everything that is ready and returns without waiting, because an iteration that may
    // not block returns false once there is nothing to dispatch.
    void pump() {
        while (g_main_context_iteration(context, FALSE)) {
        }
    }
};

// Picks an existing value by rounding the rank down: with 50 values, 0.95 × 49 = 46.55 selects
// index 46 and 0.5 selects index 24. The vector is taken by value so that sorting leaves the
// caller's order alone. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void media_controls(int seconds) {
    mpris::Player silent;
    // The callbacks do nothing: this run feeds properties in and watches the signals that come
    // out.
    silent.command = [](std::vector<std::string>) {};
    silent.set_property = [](std::string, mpris::Json) {};
    silent.emit_action = [](std::string) {};
    silent.raise = [] {};
    auto worker = mpris::Worker::start(silent);
    if (!worker)
        return fmt::print("media controls: {}\n", worker.error());
    // Subscribes before the first property is sent, so the signals caused by the initial state are
    // recorded too. The filter on the worker's bus name keeps other senders out.
    Listener dock((*worker)->bus_name());
    auto send = [&](const char* name, mpris::Json value) {
        (void)(*worker)->send(MprisProperty{name, std::move(value)});
    };
    send("idle-active", false);
    send("duration", 3600.0);
    send("pause", false);

    // Steady playback: the engine reports the position every 20 ms.
    const auto start = Clock::now();
    // Signals from the first second are left out of the rate, since they include the ones set off
    // by the initial properties. The loop runs one second longer to make up for it: with 30
    // seconds it lasts 31 and counts from second 1.
    const auto settled = start + std::chrono::seconds(1);
    double position = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds + 1)) {
        // The position advances by as much as the sleep lasts, which imitates playback at normal
        // speed.
        position += 0.02;
        send("time-pos", position);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dock.pump();
    }
    // The two counters cover different spans: the rate starts after the settling second, while a
    // Position key is counted from the very first signal.
    std::size_t steady = 0, with_position = 0;
    for (const auto& c : dock.changes) {
        if (c.at >= settled)
            ++steady;
        with_position += c.position ? 1 : 0;
    }
    fmt::print("PropertiesChanged per second over {} s of playback: {:.2f} (goal ≤ 1), "
               "with Position: {} (goal 0)\n",
               seconds, static_cast<double>(steady) / seconds, with_position);

    // A pause change to the PlaybackStatus signal.
    std::vector<double> delays;
    // Matches the "pause" value sent before the steady phase, so the first flip to true is already
    // a real change.
    bool paused = false;
    for (int i = 0; i < 50; ++i) {
        // Drops the signals of earlier rounds; a status change left over from one would end the
        // wait below immediately.
        dock.changes.clear();
        paused = !paused;
        const auto sent = Clock::now();
        send("pause", paused);
        const auto until = sent + std::chrono::seconds(2);
        // Polls without sleeping, so no sleep interval is added to the measured delay. A round
        // without a status signal ends after two seconds and adds no value, which is why the
        // number of delays is printed with the percentiles.
        while (Clock::now() < until && std::none_of(dock.changes.begin(), dock.changes.end(),
                                                    [](const auto& c) { return c.status; })) {
            g_main_context_iteration(dock.context, FALSE);
        }
        for (const auto& c : dock.changes)
            if (c.status) {
                delays.push_back(std::chrono::duration<double, std::milli>(c.at - sent).count());
                break;
            }
    }
    fmt::print(
        "pause to PlaybackStatus (ms): median {:.2f}, p95 {:.2f} over {} changes (goal < 20)\n",
        percentile(delays, 0.5), percentile(delays, 0.95), delays.size());
}

void placement(const fs::path& dir) {
    shell::FakeApp app;
    shell::FakeWindow& window = app.window;
    // These flags are globals of winstate, so they are put into a known state before the window is
    // recorded.
    winstate::fullscreen_active = false;
    winstate::placement_hold = false;
    winstate::load_placement(app, dir);
    window.visible = true;
    window.position = {100, 100};
    window.size = {1280, 800};
    // Records the new geometry once before timing, so that the calls in the loop below all see a
    // window that has not changed.
    winstate::record_window_state(app, window);

    constexpr int kRuns = 200'000;
    const auto start = Clock::now();
    for (int i = 0; i < kRuns; ++i)
        winstate::record_window_state(app, window);
    const double each =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRuns;
    fmt::print(
        "record_window_state, configure that changes nothing (µs each): {:.3f} (goal < 20)\n",
        each);

    // 100 moves within one second, then the saver's quiet time: count the file's writes.
    const fs::path file = dir / winstate::kFileName;
    std::atomic<int> writes = 0;
    std::atomic<bool> watching = true;
    // A missing file starts from the default time, so its creation counts as a write. Once the
    // watcher runs, only that thread touches this variable.
    auto last = fs::exists(file) ? fs::last_write_time(file) : fs::file_time_type{};
    std::thread watcher([&] {
        while (watching) {
            // The file may not exist yet. The overload with an error code reports that without
            // throwing, and an exception leaving the thread would end the process.
            std::error_code error;
            auto now = fs::last_write_time(file, error);
            if (!error && now != last) {
                last = now;
                ++writes;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // One move every 10 ms, from (100, 100) to (199, 199), which spreads the calls over about a
    // second.
    for (int i = 0; i < 100; ++i) {
        window.position = {100 + i, 100 + i};
        winstate::record_window_state(app, window);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Waits three debounce periods so that the delayed save can reach the disk while the watcher
    // is still looking.
    std::this_thread::sleep_for(winstate::kSaveDebounce * 3);
    // Has to be cleared before the join, because the watcher's loop ends on nothing else.
    watching = false;
    watcher.join();
    fmt::print("window.json writes for 100 moves in one second: {} (goal exactly 1)\n",
               writes.load());
}

} // namespace

int main() {
    const char* env = std::getenv("QUEN_BENCH_SECONDS");
    // Text that is not a number becomes 0 in atoi and is raised to 1, which also keeps the
    // division by the seconds valid.
    const int seconds = env ? std::max(1, std::atoi(env)) : 30;
    char pattern[] = "/tmp/quen-bench-media-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    // The bus has to be up before the worker and the listener connect. Both are locals of
    // media_controls, so they are gone when the bus is taken down.
    g_test_dbus_up(bus);
    media_controls(seconds);
    g_test_dbus_down(bus);
    g_object_unref(bus);
    placement(dir);
    fs::remove_all(dir);
}
