/*
 * Declares the command bodies that take lib::Args and binds them in kCommands to the names they
 * are called by; a new command needs both.
 */
#pragma once
// The settings' commands.
#include "commands/dispatcher.hpp"

namespace settings {

lib::Reply settings_get(lib::Args& args);
lib::Reply settings_set(lib::Args& args);
lib::Reply settings_stage(lib::Args& args);
lib::Reply i18n_resolve(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::here("settings_get", settings_get),
    lib::here("settings_set", settings_set),
    lib::here("settings_stage", settings_stage),
    lib::here("i18n_resolve", i18n_resolve),
};

} // namespace settings
