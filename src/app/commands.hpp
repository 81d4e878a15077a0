#pragma once
// The commands of the program itself: what it was launched with, its log folder and notices.
#include "commands/dispatcher.hpp"

namespace launch {

lib::Reply app_launch_args(lib::Args& args);
lib::Reply app_launch_action(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::here("app_launch_args", app_launch_args),
    lib::here("app_launch_action", app_launch_action),
};

} // namespace launch

namespace lib {

Reply log_open_folder(Args& args);
Reply licenses_open(Args& args);

inline constexpr Body kProgramCommands[] = {
    here("log_open_folder", log_open_folder),
    here("licenses_open", licenses_open),
};

} // namespace lib
