#pragma once
// The setup hook, the exit handler and the states the program starts with.
#include <filesystem>

#include "shell/app.hpp"

namespace lib {
class Dispatcher;

// States managed before the application runs: player, radio, partner, update.
void manage_initial_states(shell::App& app);
// Every subsystem's command handlers.
void register_all_commands(Dispatcher& dispatcher);

// Once, on the main thread, before the window is shown.
shell::Status setup(shell::App& app);
// Every run event; on Exit flushes the documents and stops the workers.
void on_exit(shell::App& app, const shell::RunEvent& event);

// Where the web view keeps local storage.
std::filesystem::path webview_data_dir();

} // namespace lib
