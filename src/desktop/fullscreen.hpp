#pragma once
// Full screen and the reveal of the main window, which the page's window commands reach.
#include <string_view>

#include "shell/app.hpp"

namespace fullscreen {

inline constexpr std::string_view kTarget = "desktop::fullscreen";

// Main thread only: whether the window was maximized when full screen was switched on.
extern bool maximized_before_fullscreen;

// The bodies, on the main thread.
shell::Status set_fullscreen(shell::App& app, shell::Window& window, bool on);
shell::Status reveal(shell::App& app, shell::Window& window);
// Tells the desktop that the window is (or no longer is) full screen.
void mark_for_window_manager(shell::Window& window, bool on);

} // namespace fullscreen
