#pragma once
// The playback engine's page commands, registered with the dispatcher.
#include "player/player.hpp"

namespace lib {
class Dispatcher;
}

namespace player {

// mpv_get, mpv_observe, record_*, recordings_list, recording_delete, screenshot_*.
void register_commands(lib::Dispatcher& dispatcher);
// The bodies that stand inside the dispatcher: mpv_command, mpv_command_async, mpv_set,
// mpv_status, recordings_open_folder.
void register_inline_commands(lib::Dispatcher& dispatcher);

// The exit handler's part: a running recording is finalised, then the player told to quit.
void on_exit(PlayerState& state);

} // namespace player
