/*
 * Ties each update command's name to its function; the check and the download are registered
 * through lib::blocking, the install through lib::here.
 */
#pragma once
// The commands of the program's update.
#include "commands/dispatcher.hpp"

namespace update {

lib::Reply update_check(lib::Args& args);
lib::Reply update_download_body(lib::Args& args);
lib::Reply update_install_body(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::blocking("update_check", update_check),
    lib::blocking("update_download", update_download_body),
    lib::here("update_install", update_install_body),
};

} // namespace update
