// Window events (they capture the placement and warm the player), web-view visibility and the
// watchdog.
#include <chrono>

#include "app/lib.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "desktop/winstate.hpp"

namespace lib {
namespace {

// The hidden state last passed on, false at start. webview_visibility_sync swaps it, so events
// that repeat a state do not call the window again.
std::atomic<bool> webview_hidden{false};

constexpr auto kVisibilityDelay = std::chrono::milliseconds(120);
constexpr auto kWatchdogDelay = std::chrono::seconds(4);

} // namespace

void webview_visibility_sync(shell::Window& window, bool hidden) {
    // exchange stores the new state and gives back the old one in a single step. Two resizes to
    // zero in a row hide the web view once: the second finds true already there and returns.
    if (webview_hidden.exchange(hidden) == hidden)
        return;
    window.set_webview_visible(!hidden);
}

void on_window_event(shell::App& app, const shell::WindowEvent& event) {
    // The first input: the user is about to want the player.
    if (event.kind == shell::WindowEventKind::Input)
        return warm_player(app);
    shell::Window* window = app.main_window();
    if (!window)
        return;
    switch (event.kind) {
    case shell::WindowEventKind::Resized:
        winstate::record_window_state(app, *window);
        // A zero in either value hides the web view at once, without the delayed check below.
        if (event.x == 0 || event.y == 0) {
            webview_visibility_sync(*window, true);
            return;
        }
        // The minimized state is read only after the delay, and the window is looked up again
        // because it may be gone by then. An unknown state counts as not minimized, so the web
        // view is shown.
        app.post_to_main(
            [&app] {
                if (shell::Window* w = app.main_window())
                    webview_visibility_sync(*w, w->is_minimized().value_or(false));
            },
            kVisibilityDelay);
        return;
    case shell::WindowEventKind::Focused:
        // Gaining the focus shows the web view; losing it changes nothing.
        if (event.focused)
            webview_visibility_sync(*window, false);
        return;
    case shell::WindowEventKind::Moved:
        winstate::record_window_state(app, *window);
        return;
    case shell::WindowEventKind::CloseRequested:
        return;
    case shell::WindowEventKind::Input:
        return; // handled above, without a window
    }
}

void show_window_watchdog(shell::App& app) {
    auto check = [&app] {
        shell::Window* window = app.main_window();
        if (!window)
            return;
        auto visible = window->is_visible();
        // An unknown visibility is left alone: the window is shown only when it is known to be
        // hidden.
        if (!visible || *visible)
            return;
        qlog::warn("app", "UI did not show the window; showing it now");
        (void)window->show();
    };
    app.post_to_main(check, std::chrono::duration_cast<std::chrono::milliseconds>(kWatchdogDelay));
}

} // namespace lib
