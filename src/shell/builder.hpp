#pragma once
// How lib::run builds and runs the application on the shell.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/identity.hpp"
#include "shell/app.hpp"
#include "shell/scheme.hpp"

namespace shell {

struct AppConfig {
    std::string identifier{identity::kIdentifier}; // ".portable" variant in portable mode
    bool single_instance = true;
    // Called in the running instance, on the main thread, for each later launch.
    std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;

    std::filesystem::path log_file;         // the log plugin's file
    std::filesystem::path webview_data_dir; // persistent website data (local storage)

    // Once, on the main thread, on the first loop iteration, before the window is shown.
    // An error ends the process with exit code 101.
    std::function<Status(App&)> setup;
    // lib::invoke_handler, on the dispatcher thread "quen-ipc", in arrival order.
    std::function<bool(App&, Invocation&&)> invoke;
    std::function<void(App&, const WindowEvent&)> on_window_event;
    // A media key pressed in the window, on the main thread, before the web view sees it;
    // answering true keeps it from the page.
    std::function<bool(App&, MediaKey)> on_media_key;
    std::function<void(App&, const RunEvent&)> on_run_event;
    // Before setup: the app exists, states may be managed.
    std::function<void(App&)> on_built;

    // Further URL schemes for the page (the cover-art scheme); each is also allowed as an image
    // and media source by the page's content security policy.
    std::vector<UriScheme> uri_schemes;
    // The window icon's PNG images (any sizes); none: no window icon.
    std::vector<std::span<const unsigned char>> icon_pngs;

    // Accept WebDriver automation (tests only); also needs QUEN_ALLOW_AUTOMATION=1.
    bool automation = false;
};

// Builds the application and runs the window event loop on the calling (main) thread.
// Never returns: the process ends with the loop's exit code through _exit.
[[noreturn]] void run_app(AppConfig config);

} // namespace shell
