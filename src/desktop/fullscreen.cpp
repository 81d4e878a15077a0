/*
 * Runs the page's window commands on the main thread and carries out full screen and the reveal of
 * the window. A command reads its arguments, hands a body to on_main and answers null or the
 * body's error. Entering full screen unmaximizes a maximized window and remembers it; leaving
 * maximizes it again and then schedules a new capture of the window state.
 */
#include "desktop/fullscreen.hpp"
#include "commands/bodies.hpp"

#include "base/diag.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/winstate.hpp"

namespace fullscreen {

bool maximized_before_fullscreen = false;

namespace {

lib::Reply answer(const shell::Status& status) {
    if (!status)
        return std::unexpected(status.error());
    return nullptr;
}

// The window flags are the main thread's: every window command runs its body there.
lib::Reply on_main(lib::Args& args, const std::function<shell::Status()>& body) {
    // The body fills this local through a reference, so run_on_main must not return before the
    // body has run.
    shell::Status status;
    args.app().run_on_main([&] { status = body(); });
    return answer(status);
}

} // namespace

lib::Reply window_set_fullscreen(lib::Args& args) {
    const bool on = args.boolean("on");
    return on_main(args, [&] { return set_fullscreen(args.app(), *args.window(), on); });
}

lib::Reply window_reveal(lib::Args& args) {
    return on_main(args, [&] { return reveal(args.app(), *args.window()); });
}

lib::Reply window_state_hold(lib::Args& args) {
    const bool on = args.boolean("on");
    return on_main(args, [&]() -> shell::Status {
        winstate::hold(args.app(), on);
        return {};
    });
}

shell::Status set_fullscreen(shell::App& app, shell::Window& window, bool on) {
    if (on) {
        // First, so that the resize and move events that follow record nothing.
        winstate::fullscreen_active = true;
        auto maximized = window.is_maximized();
        // A failed query counts as not maximized, so full screen still goes ahead.
        maximized_before_fullscreen = maximized.value_or(false);
        if (maximized_before_fullscreen) {
            if (auto ok = window.unmaximize(); !ok)
                return ok;
        }
    }
    if (auto ok = window.set_fullscreen(on); !ok)
        return ok;
    if (!on) {
        // The exchange clears the memory as it is read, so a second switch-off does not maximize
        // again. A failed maximize does not fail the command.
        if (std::exchange(maximized_before_fullscreen, false))
            (void)window.maximize();
        winstate::fullscreen_active = false;
        winstate::schedule_recapture(app);
    }
    diag::panic_guard("fullscreen", [&] { mark_for_window_manager(window, on); });
    if (on)
        (void)window.set_focus();
    return {};
}

shell::Status reveal(shell::App& app, shell::Window& window) {
    auto state = app.state<winstate::WindowState>();
    // The pending flag is used up here, so a later reveal leaves the size alone. Maximizing comes
    // before show so that the window need not appear at its smaller size first.
    if (state && std::exchange(state->pending_maximize, false)) {
        if (auto ok = window.maximize(); !ok)
            return ok;
    }
    if (auto ok = window.show(); !ok)
        return ok;
    winstate::record_window_state(app, window);
    return {};
}

void mark_for_window_manager(shell::Window&, bool on) {
    // GTK's full screen sets _NET_WM_STATE_FULLSCREEN, which panels honour by themselves.
    qlog::debug(kTarget, "full screen {}: marked by the window manager", on ? "on" : "off");
}

} // namespace fullscreen
