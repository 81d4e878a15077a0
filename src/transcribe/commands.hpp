#pragma once
// The transcription commands: starting and cancelling a job, and the recognizer's status.
#include "commands/dispatcher.hpp"

namespace transcribe {

lib::Reply transcribe_start(lib::Args& args);
lib::Reply transcribe_cancel(lib::Args& args);
lib::Reply transcribe_status(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::here("transcribe_start", transcribe_start),
    lib::here("transcribe_cancel", transcribe_cancel),
    lib::here("transcribe_status", transcribe_status),
};

} // namespace transcribe
