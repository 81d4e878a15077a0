#pragma once
// The commands of the window, the file associations, the file manager and the media controls.
#include "commands/dispatcher.hpp"

namespace fullscreen {

// Each runs its body on the main thread, which owns the window flags.
lib::Reply window_set_fullscreen(lib::Args& args);
lib::Reply window_reveal(lib::Args& args);
lib::Reply window_state_hold(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::here("window_set_fullscreen", window_set_fullscreen),
    lib::here("window_reveal", window_reveal),
    lib::here("window_state_hold", window_state_hold),
};

} // namespace fullscreen

namespace assoc {

// Each answers the association's status.
lib::Reply assoc_register(lib::Args& args);
lib::Reply assoc_setup(lib::Args& args);
lib::Reply assoc_status(lib::Args& args);
lib::Reply assoc_unregister(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::blocking("assoc_register", assoc_register),
    lib::blocking("assoc_setup", assoc_setup),
    lib::blocking("assoc_status", assoc_status),
    lib::blocking("assoc_unregister", assoc_unregister),
};

} // namespace assoc

namespace show_in_folder {

lib::Reply reveal_in_explorer(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::here("reveal_in_explorer", reveal_in_explorer),
};

} // namespace show_in_folder

namespace mpris {

lib::Reply media_session_set(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::here("media_session_set", media_session_set),
};

} // namespace mpris
