#pragma once
// The commands of the online tools.
#include "commands/dispatcher.hpp"

namespace ytdlp {

lib::Reply ytdlp_status_body(lib::Args& args);
lib::Reply ytdlp_ensure_body(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::here("ytdlp_status", ytdlp_status_body),
    lib::blocking("ytdlp_ensure", ytdlp_ensure_body),
};

} // namespace ytdlp
