/*
 * Binds three command names to their handlers: the probe returns its reply, while search and
 * download answer later through a lib::Deferred.
 */
#pragma once
// The subtitle search commands.
#include "commands/dispatcher.hpp"

namespace subsearch {

lib::Reply subsearch_probe(lib::Args& args);
void subsearch_search(lib::Args args, lib::Deferred answer);
void subsearch_download(lib::Args args, lib::Deferred answer);

inline constexpr lib::Body kCommands[] = {
    lib::here("subsearch_probe", subsearch_probe),
    lib::later("subsearch_search", subsearch_search),
    lib::later("subsearch_download", subsearch_download),
};

} // namespace subsearch
