/*
 * Declares the command handlers and pairs each with its command name in one constexpr table per
 * namespace. Each handler takes lib::Args and answers with a lib::Reply. The history and marks
 * tables register through lib::here, the library table through lib::blocking because its handlers
 * walk folders. A new command needs both a declaration and a row.
 */
#pragma once
// The commands of the watch history, the bookmarks and the folder listing.
#include "commands/dispatcher.hpp"

namespace history {

lib::Reply history_list(lib::Args& args);
lib::Reply history_upsert(lib::Args& args);
lib::Reply history_remove(lib::Args& args);
// Saves before it answers, so a failed write comes back as this command's error.
lib::Reply history_clear(lib::Args& args);
lib::Reply history_get(lib::Args& args);
// One answer per requested URL, in the same order: null for an unknown one, and `extra` left out.
lib::Reply history_lookup(lib::Args& args);
lib::Reply history_position(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::here("history_list", history_list),         lib::here("history_upsert", history_upsert),
    lib::here("history_remove", history_remove),     lib::here("history_clear", history_clear),
    lib::here("history_get", history_get),           lib::here("history_lookup", history_lookup),
    lib::here("history_position", history_position),
};

} // namespace history

namespace marks {

lib::Reply bookmarks_get(lib::Args& args);
lib::Reply bookmarks_set(lib::Args& args);
lib::Reply folder_skip_get(lib::Args& args);
lib::Reply folder_skip_set(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::here("bookmarks_get", bookmarks_get),
    lib::here("bookmarks_set", bookmarks_set),
    lib::here("folder_skip_get", folder_skip_get),
    lib::here("folder_skip_set", folder_skip_set),
};

} // namespace marks

namespace library {

// Folder walks: on the blocking pool.
lib::Reply library_scan(lib::Args& args);
lib::Reply library_next(lib::Args& args);
lib::Reply library_previous(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::blocking("library_scan", library_scan),
    lib::blocking("library_next", library_next),
    lib::blocking("library_previous", library_previous),
};

} // namespace library
