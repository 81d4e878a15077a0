// The launcher's progress: what reaches the back-end for each snapshot, and the launcher-entry
// signal on a private session bus.
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop/launcher.hpp"

namespace {

using player::TimelineProgress;
using player::TimelineSnapshot;

// Turns each back-end call into a line of text, so a test can compare what was sent, and in which
// order, with a plain list of strings.
struct Recorder final : launcher::Backend {
    // Not owned: the vector belongs to the test and has to outlive the recorder.
    std::vector<std::string>* calls;
    explicit Recorder(std::vector<std::string>* out) : calls(out) {}
    void set_progress_state(TimelineProgress state) override {
        // The enum is logged as its number, so the expected strings depend on the enumerators'
        // values: Normal gives "state 1" and Paused "state 2".
        calls->push_back("state " + std::to_string(static_cast<int>(state)));
    }
    void set_progress_value(std::uint64_t completed, std::uint64_t total) override {
        calls->push_back("value " + std::to_string(completed) + "/" + std::to_string(total));
    }
    void commit() override { calls->push_back("commit"); }
};

// The paused flag sets both progress and playing, so the two can't disagree; active is true either
// way.
TimelineSnapshot playing(std::uint64_t position, std::uint64_t duration, bool paused = false) {
    return {.position_ms = position,
            .duration_ms = duration,
            .progress = paused ? TimelineProgress::Paused : TimelineProgress::Normal,
            .active = true,
            .playing = !paused};
}

TEST(Launcher, EachSnapshotSendsOnlyWhatChanged) {
    const TimelineSnapshot idle{};
    const TimelineSnapshot live{.active = true, .playing = true}; // no timeline
    struct Step {
        const char* what;
        TimelineSnapshot snapshot;
        // The exact calls in order; an empty list means the back-end is left alone, without even a
        // commit.
        std::vector<std::string> calls;
    };
    // The steps share one LauncherState, so each expectation depends on the steps before it and
    // reordering them changes the results. A new state brings the value along even if the position
    // stands still: going from paused to playing at 30000 sends "state 1" and the same value
    // again. With duration 0 the state is still Normal and there is no value to send, so nothing
    // goes out; the idle step after it then has a change from 1 to 0 to report.
    const std::vector<Step> steps = {
        {"idle at first: the state once", idle, {"state 0", "commit"}},
        {"idle again: nothing", idle, {}},
        {"a live stream: still no timeline", live, {}},
        {"paused at 30 of 120 s",
         playing(30'000, 120'000, true),
         {"state 2", "value 30000/120000", "commit"}},
        {"playing from there",
         playing(30'000, 120'000),
         {"state 1", "value 30000/120000", "commit"}},
        {"only the position moves", playing(31'000, 120'000), {"value 31000/120000", "commit"}},
        {"the same snapshot", playing(31'000, 120'000), {}},
        {"duration 0: the state, no value", playing(0, 0), {}},
        {"back to idle", idle, {"state 0", "commit"}},
    };
    std::vector<std::string> calls;
    launcher::LauncherState state;
    state.backend = std::make_unique<Recorder>(&calls);
    for (const auto& step : steps) {
        // Leaves only this step's calls to compare.
        calls.clear();
        state.current = step.snapshot;
        launcher::update(state);
        EXPECT_EQ(calls, step.calls) << step.what;
    }
}

TEST(Launcher, TheLauncherEntrySignalCarriesTheDesktopFileAndTheFraction) {
    GTestDBus* dbus = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Has to come before the session bus is asked for: it starts the private daemon and points the
    // session address at it.
    g_test_dbus_up(dbus);
    GMainContext* context = g_main_context_new();
    // Signal callbacks are delivered to the context that is the thread default at subscription, so
    // this precedes the subscribe call.
    g_main_context_push_thread_default(context);
    {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(bus, nullptr);
        // A second connection listens, as a dock would.
        GDBusConnection* dock = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(dbus),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(dock, nullptr);
        std::vector<std::string> seen;
        // The null sender and object path match any. The callback writes into seen through a raw
        // pointer, so seen must outlive the subscription.
        const guint id = g_dbus_connection_signal_subscribe(
            dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer out) {
                // FALSE leaves out type annotations; the text is newly allocated, and push_back
                // copies it before it is freed.
                gchar* text = g_variant_print(parameters, FALSE);
                static_cast<std::vector<std::string>*>(out)->push_back(text);
                g_free(text);
            },
            &seen, nullptr);
        // The match rule is in place once a round trip to the bus has come back.
        GVariant* ping = g_dbus_connection_call_sync(
            dock, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (ping)
            g_variant_unref(ping);

        launcher::LauncherState state;
        state.backend = launcher::launcher_entry(bus);
        state.current = playing(30'000, 120'000, true);
        launcher::update(state);
        // A default snapshot is the idle one, which should hide the progress.
        state.current = {};
        launcher::update(state);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        // The clock counts microseconds, so a missing signal ends the wait after five seconds
        // instead of hanging the test.
        const gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        // One signal a change, and the first already carries the new item's progress.
        while (seen.size() < 2 && g_get_monotonic_time() < until)
            g_main_context_iteration(context, FALSE);
        // A third signal, if any were sent, arrives well within this round trip.
        GVariant* pong = g_dbus_connection_call_sync(
            dock, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (pong)
            g_variant_unref(pong);
        // The round trip only brings signals in; their callbacks run when the context is iterated,
        // so it is drained until nothing is left to dispatch.
        while (g_main_context_iteration(context, FALSE)) {
        }
        const std::string uri = "'application://net.tarnwick.quen.desktop'";
        // 30000 of 120000 is 0.25. State and value arrive together in one signal, and going idle
        // sends no new value, so the second keeps 0.25 and only turns visibility off.
        EXPECT_EQ(seen, (std::vector<std::string>{
                            "(" + uri + ", {'progress': <0.25>, 'progress-visible': <true>})",
                            "(" + uri + ", {'progress': <0.25>, 'progress-visible': <false>})",
                        }));
        g_dbus_connection_signal_unsubscribe(dock, id);
        // The back-end goes while the connection it was given is still referenced here, and before
        // g_test_dbus_down, which waits for the shared session connection to be released.
        state.backend.reset();
        g_object_unref(dock);
        g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_test_dbus_down(dbus);
    g_object_unref(dbus);
}

} // namespace
