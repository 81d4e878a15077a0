#pragma once
// The commands of the clip export and the timeline's thumbnails.
#include "commands/dispatcher.hpp"

namespace clip {

// The whole export runs on the blocking pool: loading, file queries and the runs.
lib::Reply clip_export_body(lib::Args& a);

inline constexpr lib::Body kCommands[] = {
    lib::blocking("clip_export", clip_export_body),
};

} // namespace clip

namespace thumbnail {

// Answers from the cache at once, else from the worker or the time limit; no thread waits.
void thumbnail_at_body(lib::Args a, lib::Deferred answer);

inline constexpr lib::Body kCommands[] = {
    lib::later("thumbnail_at", thumbnail_at_body),
};

} // namespace thumbnail
