#pragma once
// The playback engine's page commands.
#include "commands/dispatcher.hpp"
#include "player/player.hpp"

namespace player {

lib::Reply mpv_get_body(lib::Args& a);
lib::Reply mpv_observe_body(lib::Args& a);
lib::Reply record_start(lib::Args& a);
lib::Reply record_status(lib::Args& a);
lib::Reply recordings_list(lib::Args& a);
lib::Reply recording_delete(lib::Args& a);
lib::Reply mpv_command_body(lib::Args& a);
lib::Reply mpv_command_async_body(lib::Args& a);
lib::Reply mpv_set_body(lib::Args& a);
lib::Reply mpv_status_body(lib::Args& a);
lib::Reply recordings_open_folder(lib::Args& a);
lib::Reply record_stop(lib::Args& a);
lib::Reply screenshot_save(lib::Args& a);
lib::Reply screenshot_copy(lib::Args& a);

inline constexpr lib::Body kCommands[] = {
    lib::here("mpv_get", mpv_get_body),
    lib::here("mpv_observe", mpv_observe_body),
    lib::here("record_start", record_start),
    lib::here("record_status", record_status),
    lib::here("recordings_list", recordings_list),
    lib::here("recording_delete", recording_delete),
    lib::here("mpv_command", mpv_command_body),
    lib::here("mpv_command_async", mpv_command_async_body),
    lib::here("mpv_set", mpv_set_body),
    lib::here("mpv_status", mpv_status_body),
    lib::here("recordings_open_folder", recordings_open_folder),
    // These wait for libmpv, files and the main thread: they run on the blocking pool.
    lib::blocking("record_stop", record_stop),
    lib::blocking("screenshot_save", screenshot_save),
    lib::blocking("screenshot_copy", screenshot_copy),
};

// The exit handler's part: a running recording is finalised, then the player told to quit.
void on_exit(PlayerState& state);

} // namespace player
