#pragma once
// The application core: process start, window events, the start-up watchdog and the
// commands whose bodies live in the core.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/identity.hpp"
#include "mpv/instance.hpp"
#include "platform/install.hpp"
#include "shell/app.hpp"

namespace lib {

using identity::kIdentifier;
using identity::kPortableIdentifier;

// What the executable brings that the core cannot build itself.
struct Native {
    std::vector<std::span<const unsigned char>> icons; // the window icon's PNG images
    std::string_view scalable_icon;                    // the icon's SVG text
    // On the main thread during setup: installs the video surface and gives the hook that
    // "mpv-init" runs once the player exists. Empty: no video surface.
    std::function<std::function<void(const mpv::InstanceRef&)>(shell::App&)> video_surface;
};

// Never returns: the process ends with the event loop's exit code.
[[noreturn]] void run(int argc, char** argv, Native native);

// Where the program's own files are; the names stay here for their callers.
using install::executable_path;
using install::portable_folder;
using install::resource_dirs;
using install::start_environment;
using install::StartEnvironment;
using install::user_log_dir;

// The window-event handler of the window "main".
void on_window_event(shell::App& app, const shell::WindowEvent& event);
// Shows or hides the web content, acting only when the wanted state changes.
void webview_visibility_sync(shell::Window& window, bool hidden);
// Once, at the end of setup: shows the window after 4 s if the page has not.
void show_window_watchdog(shell::App& app);

} // namespace lib
