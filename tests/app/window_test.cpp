/*
 * Sends window events and the show watchdog to a fake app and checks which calls reach its window.
 * Delayed work waits in posted until run_posted runs it, so the delays are compared as numbers and
 * no test sleeps. take_calls also empties the record, so each check sees only what happened since
 * the last one.
 */
#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "shell/fake.hpp"

namespace {

using shell::WindowEvent;
using shell::WindowEventKind;

TEST(WindowEvents, MinimizeHidesAtOnceAndRestoreShowsAfterTheCheck) {
    shell::FakeApp app;
    lib::on_window_event(app, {WindowEventKind::Resized, 0, 0});
    EXPECT_EQ(app.window.take_calls(), std::vector<std::string>{"webview-hide"});
    EXPECT_TRUE(app.posted.empty());

    // The window must count as restored before the delayed check runs; the resize itself shows
    // nothing yet.
    app.window.minimized = false;
    lib::on_window_event(app, {WindowEventKind::Resized, 1280, 800});
    EXPECT_TRUE(app.window.take_calls().empty());
    ASSERT_EQ(app.posted.size(), 1u);
    EXPECT_EQ(app.posted[0].second.count(), 120);
    app.run_posted();
    EXPECT_EQ(app.window.take_calls(), std::vector<std::string>{"webview-show"});

    // Already visible: neither a resize nor a focus gain touches the web view again.
    lib::on_window_event(app, {WindowEventKind::Resized, 1000, 700});
    app.run_posted();
    lib::on_window_event(app, {WindowEventKind::Focused, 0, 0, true});
    EXPECT_TRUE(app.window.take_calls().empty());

    lib::on_window_event(app, {WindowEventKind::Resized, 0, 0});
    // No run_posted comes between, so a focus gain shows the hidden web view at once, without the
    // 120 ms wait.
    lib::on_window_event(app, {WindowEventKind::Focused, 0, 0, true});
    EXPECT_EQ(app.window.take_calls(), (std::vector<std::string>{"webview-hide", "webview-show"}));
}

TEST(Watchdog, ShowsAHiddenWindowOnceAfterFourSeconds) {
    shell::FakeApp app;
    lib::show_window_watchdog(app);
    ASSERT_EQ(app.posted.size(), 1u);
    EXPECT_EQ(app.posted[0].second.count(), 4000);
    app.run_posted();
    EXPECT_EQ(app.window.take_calls(), std::vector<std::string>{"show"});

    lib::show_window_watchdog(app); // already visible: nothing
    app.run_posted();
    EXPECT_TRUE(app.window.take_calls().empty());
}

} // namespace
