// Window events, web-view visibility, the watchdog, and the window commands.
#include <chrono>

#include "core/dispatcher.hpp"
#include "core/lib.hpp"
#include "core/log.hpp"

namespace lib {
namespace {

// The state last passed to the web view. webview_visibility_sync compares against it to drop
// repeats, so changes must go through that function.
std::atomic<bool> webview_hidden{false};

constexpr auto kVisibilityDelay = std::chrono::milliseconds(120);
constexpr auto kWatchdogDelay = std::chrono::seconds(4);

Reply status_reply(const shell::Status& status) {
    if (!status) return std::unexpected(status.error());
    return Json(nullptr);
}

Reply window_reveal(Args& args) {
    shell::Window& window = *args.window();
    // exchange clears the request as it reads it, so a later reveal does not maximize again.
    // Maximizing precedes show, so the window need not appear at its smaller size first.
    if (args.state<WindowState>().maximize_on_reveal.exchange(false)) {
        if (auto ok = window.maximize(); !ok) return std::unexpected(ok.error());
    }
    return status_reply(window.show());
}

Reply window_set_fullscreen(Args& args) {
    shell::Window& window = *args.window();
    bool on = args.boolean("on");
    if (on) {
        fullscreen_flag.store(true);
        // Read before unmaximize changes it, and kept for the way back. An unknown state counts as
        // not maximized.
        bool maximized = window.is_maximized().value_or(false);
        was_maximized_flag.store(maximized);
        if (maximized) {
            if (auto ok = window.unmaximize(); !ok) return std::unexpected(ok.error());
        }
    }
    if (auto ok = window.set_fullscreen(on); !ok) return std::unexpected(ok.error());
    if (!on) {
        // Restores the maximized state noted on entry; exchange clears the note, so a second call
        // with on=false does not maximize again.
        if (was_maximized_flag.exchange(false)) (void)window.maximize();
        fullscreen_flag.store(false);
    } else {
        (void)window.set_focus();
    }
    return Json(nullptr);
}

} // namespace

std::atomic<bool> fullscreen_flag{false};
std::atomic<bool> was_maximized_flag{false};

void webview_visibility_sync(shell::Window& window, bool hidden) {
    if (webview_hidden.exchange(hidden) == hidden) return;
    window.set_webview_visible(!hidden);
}

void on_window_event(shell::App& app, const shell::WindowEvent& event) {
    shell::Window* window = app.main_window();
    if (!window) return;
    switch (event.kind) {
    case shell::WindowEventKind::Resized:
        // A zero side hides the web view at once. Other sizes wait 120 ms and then ask whether the
        // window is minimized.
        if (event.x == 0 || event.y == 0) {
            webview_visibility_sync(*window, true);
            return;
        }
        app.post_to_main(
            [&app] {
                // Looked up again because the window may be gone when the delay ends.
                if (shell::Window* w = app.main_window())
                    webview_visibility_sync(*w, w->is_minimized().value_or(false));
            },
            kVisibilityDelay);
        return;
    case shell::WindowEventKind::Focused:
        // Gaining focus shows the web view; losing it changes nothing, as an unfocused window can
        // still be in view.
        if (event.focused) webview_visibility_sync(*window, false);
        return;
    case shell::WindowEventKind::Moved:
    case shell::WindowEventKind::CloseRequested: return;
    }
}

void show_window_watchdog(shell::App& app) {
    auto check = [&app] {
        shell::Window* window = app.main_window();
        if (!window) return;
        auto visible = window->is_visible();
        // A failed query is treated like a visible window: the watchdog acts only on a definite
        // no.
        if (!visible || *visible) return;
        qlog::warn("quen_lib", "UI did not show the window; showing it now");
        (void)window->show();
    };
    app.post_to_main(check, std::chrono::duration_cast<std::chrono::milliseconds>(kWatchdogDelay));
}

void register_window_commands(Dispatcher& dispatcher) {
    dispatcher.set_handler("window_reveal", window_reveal);
    dispatcher.set_handler("window_set_fullscreen", window_set_fullscreen);
}

} // namespace lib
