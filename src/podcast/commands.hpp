/*
 * Declares the handlers of the podcast commands and binds each to its command name in two
 * compile-time tables. Handlers listed with lib::here take the arguments by reference and return
 * their reply directly. Those listed with lib::later own their arguments and a Deferred, through
 * which they answer once their work is done. A handler's signature therefore has to match the
 * helper that lists it.
 */
#pragma once
// The commands of the subscriptions, episode lists and podcast search, and of the downloads,
// refreshes, show settings and episode marks.
#include "commands/dispatcher.hpp"

namespace podcast {

lib::Reply podcast_list(lib::Args& args);
lib::Reply podcast_unsubscribe(lib::Args& args);
void podcast_subscribe(lib::Args args, lib::Deferred answer);
void podcast_episodes(lib::Args args, lib::Deferred answer);
void podcast_search(lib::Args args, lib::Deferred answer);
lib::Reply podcast_update(lib::Args& args);
lib::Reply podcast_mark_episode(lib::Args& args);

inline constexpr lib::Body kCommands[] = {
    lib::here("podcast_list", podcast_list),
    lib::here("podcast_unsubscribe", podcast_unsubscribe),
    lib::later("podcast_subscribe", podcast_subscribe),
    lib::later("podcast_episodes", podcast_episodes),
    lib::later("podcast_search", podcast_search),
};

} // namespace podcast

namespace podcast_dl {

lib::Reply podcast_download(lib::Args& args);
lib::Reply podcast_download_cancel(lib::Args& args);
lib::Reply podcast_download_delete(lib::Args& args);
lib::Reply podcast_downloads(lib::Args& args);
void podcast_refresh(lib::Args args, lib::Deferred answer);

// Also lists podcast_update and podcast_mark_episode, which are declared in the other namespace
// and are absent from its table.
inline constexpr lib::Body kCommands[] = {
    lib::here("podcast_download", podcast_download),
    lib::here("podcast_download_cancel", podcast_download_cancel),
    lib::here("podcast_download_delete", podcast_download_delete),
    lib::here("podcast_downloads", podcast_downloads),
    lib::here("podcast_update", podcast::podcast_update),
    lib::here("podcast_mark_episode", podcast::podcast_mark_episode),
    lib::later("podcast_refresh", podcast_refresh),
};

} // namespace podcast_dl
