#pragma once
// The commands that measure and clear what the program keeps on disk.
#include "commands/dispatcher.hpp"

namespace storage {

// Folder walks and deletions: on the blocking pool.
lib::Reply storage_usage(lib::Args& args);
lib::Reply storage_clear(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::blocking("storage_usage", storage_usage),
    lib::blocking("storage_clear", storage_clear),
};

} // namespace storage
