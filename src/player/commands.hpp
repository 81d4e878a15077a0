#pragma once
// The playback engine's page commands.
#include "commands/dispatcher.hpp"
#include "player/player.hpp"

namespace player {

// The exit handler's part: a running recording is finalised, then the player told to quit.
void on_exit(PlayerState& state);

} // namespace player
