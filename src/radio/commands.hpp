/*
 * Declares the handlers of the radio and live TV commands and ties each to its command name in one
 * constant table.
 */
#pragma once
// The radio and live TV commands.
#include "commands/dispatcher.hpp"

namespace radio {

void live_channels_command(lib::Args args, lib::Deferred answer);
void radio_stations(lib::Args args, lib::Deferred answer);
void radio_search(lib::Args args, lib::Deferred answer);
void kbox_resolve(lib::Args args, lib::Deferred answer);
void kbox_replay(lib::Args args, lib::Deferred answer);
void kbox_podcasts(lib::Args args, lib::Deferred answer);
void kbox_show_episodes(lib::Args args, lib::Deferred answer);

// The quoted text is the name of the command. live_channels_command is named apart from its
// command because radio::live_channels is the function it calls.
inline constexpr lib::Body kCommands[] = {
    lib::later("live_channels", live_channels_command),
    lib::later("radio_stations", radio_stations),
    lib::later("radio_search", radio_search),
    lib::later("kbox_resolve", kbox_resolve),
    lib::later("kbox_replay", kbox_replay),
    lib::later("kbox_podcasts", kbox_podcasts),
    lib::later("kbox_show_episodes", kbox_show_episodes),
};

} // namespace radio
