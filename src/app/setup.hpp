#pragma once
// The setup hook, the exit handler and the states the program starts with.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "mpv/instance.hpp"

#include "shell/app.hpp"

namespace player {
struct PlayerState;
}

namespace lib {
class Dispatcher;

// States managed before the application runs: player, radio, partner, update.
void manage_initial_states(shell::App& app);
// Binds every feature's table of command bodies, and connects what the features tell each other.
void register_all_commands(Dispatcher& dispatcher);

// Once, on the main thread, before the window is shown.
// `video_surface` installs the window's video surface (see lib::Native).
shell::Status setup(
    shell::App& app,
    const std::function<std::function<void(const mpv::InstanceRef&)>(shell::App&)>& video_surface);
// The first pointer or key input, or a later launch: whoever moves the pointer, types or
// launches again is about to ask for something, so a held engine start runs now and the first
// playback does not wait for it.
void warm_player(shell::App& app);

// The player's part of the exit (finishing a recording, "quit") makes synchronous libmpv
// calls, which never run on the main thread: they run on a thread of their own, waited for at
// most `limit`. True when they finished in time.
inline constexpr std::chrono::milliseconds kPlayerExitLimit{8000};
bool stop_player_at_exit(std::shared_ptr<player::PlayerState> player,
                         std::chrono::milliseconds limit);
// Every run event: on PageRequested starts the engine for a file to play; on Exit flushes the
// documents and stops the workers.
void on_run_event(shell::App& app, const shell::RunEvent& event);

// Where the web view keeps local storage.
std::filesystem::path webview_data_dir();

} // namespace lib
