#pragma once
// The application core: process start, window events, the start-up watchdog and the
// commands whose bodies live in the core.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/identity.hpp"
#include "mpv/instance.hpp"
#include "shell/app.hpp"

namespace lib {
class Dispatcher;

using identity::kIdentifier;
using identity::kPortableIdentifier;

// What the executable brings that the core cannot build itself.
struct Native {
    std::vector<std::span<const unsigned char>> icons; // the window icon's PNG images
    // On the main thread during setup: installs the video surface and gives the hook that
    // "mpv-init" runs once the player exists. Empty: no video surface.
    std::function<std::function<void(const mpv::InstanceRef&)>(shell::App&)> video_surface;
};

// Never returns: the process ends with the event loop's exit code.
[[noreturn]] void run(int argc, char** argv, Native native);

std::optional<std::filesystem::path> executable_path();
// Folders where the program looks for files shipped beside it: its own folder, then the
// resource folder of an installed copy.
std::vector<std::filesystem::path> resource_dirs();
// The `data` folder beside the executable when it is a folder.
std::optional<std::filesystem::path> portable_folder(const std::filesystem::path& exe_dir);
// `WebView2` beside the executable when it holds the fixed runtime; nothing else uses it here.
std::optional<std::filesystem::path> fixed_webview_runtime(const std::filesystem::path& exe_dir);
// The shell's per-user log folder of an identifier: $XDG_STATE_HOME/<id>/logs.
std::filesystem::path user_log_dir(std::string_view identifier);

// What the start decides from the environment before any thread exists.
struct StartEnvironment {
    std::optional<std::filesystem::path> portable; // the portable folder
    std::optional<std::filesystem::path>
        webview_runtime;                               // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER to set
    std::optional<std::filesystem::path> webview_data; // WEBVIEW2_USER_DATA_FOLDER to set
    std::string identifier;                            // the shell's application identifier
    std::filesystem::path log_file;
};
// `present` tells whether a variable is set (an empty value counts); `exe_dir` is empty when
// the executable's folder is unknown.
StartEnvironment start_environment(const std::function<bool(const char*)>& present,
                                   const std::filesystem::path& exe_dir);

// The window-event handler of the window "main".
void on_window_event(shell::App& app, const shell::WindowEvent& event);
// Shows or hides the web content, acting only when the wanted state changes.
void webview_visibility_sync(shell::Window& window, bool hidden);
// Once, at the end of setup: shows the window after 4 s if the page has not.
void show_window_watchdog(shell::App& app);

// The core's own commands: log folder and notices.
void register_commands(lib::Dispatcher& dispatcher);

} // namespace lib
