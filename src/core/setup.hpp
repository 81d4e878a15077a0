#pragma once
// The setup hook, the exit handler and the states the program starts with.
#include <filesystem>
#include <functional>

#include "mpv/instance.hpp"

#include "shell/app.hpp"

namespace lib {
class Dispatcher;

// States managed before the application runs: player, radio, partner, update.
void manage_initial_states(shell::App& app);
// Every subsystem's command handlers.
void register_all_commands(Dispatcher& dispatcher);

// Once, on the main thread, before the window is shown.
// `video_surface` installs the window's video surface (see lib::Native).
shell::Status setup(
    shell::App& app,
    const std::function<std::function<void(const mpv::InstanceRef&)>(shell::App&)>& video_surface);
// Every run event; on Exit flushes the documents and stops the workers.
void on_exit(shell::App& app, const shell::RunEvent& event);

// Where the web view keeps local storage.
std::filesystem::path webview_data_dir();

} // namespace lib
