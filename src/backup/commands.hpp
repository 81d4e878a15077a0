#pragma once
// The commands that write the settings and bookmarks to a file the user chose, and read them back.
#include "commands/dispatcher.hpp"

namespace settings {

lib::Reply settings_export(lib::Args& args);
lib::Reply settings_import(lib::Args& args);

inline constexpr lib::Body kBackupCommands[] = {
    lib::here("settings_export", settings_export),
    lib::here("settings_import", settings_import),
};

} // namespace settings
