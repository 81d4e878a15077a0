#pragma once
// The page's road to libmpv: which commands and properties it may use, the cache sizing
// before a load, and the six gateway commands.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mpv/instance.hpp"
#include "player/player.hpp"

namespace player {

using Reply = std::expected<nlohmann::ordered_json, std::string>;
using Args = std::vector<std::string>;

// What a radio or live load passes as loadfile's options: reconnects also for a stream without
// byte ranges, which starts again from its beginning. Only for that load; files never get it.
inline constexpr std::string_view kLiveLoadOptions = "stream-lavf-o-append=reconnect_streamed=1";

// The argument list with libmpv's leading command prefixes skipped: `name` is the first
// other argument (none when the list is empty or all prefixes), `operands` what follows it.
struct StrippedCommand {
    std::optional<std::string_view> name;
    std::span<const std::string> operands;
};
StrippedCommand strip_command_prefixes(const Args& args);

std::expected<void, std::string> check_command_allowed(const Args& args);
std::expected<void, std::string> check_property_allowed(std::string_view name);
// The property check, and for "af"/"vf" a text value whose filters pass the filter check.
std::expected<void, std::string> check_set_allowed(std::string_view name,
                                                   const nlohmann::json& value);

// A command as the engine gets it. A loadfile of a local list or folder hands the engine one
// list file written in `lists_dir` (empty: the data folder's "cache/lists") with the entries
// lists::expand gives: the engine would list every file of a folder, private and unplayable
// ones too, open a list's entries with rights the page's loads do not have, and expand lists
// that nest without end. `list_cut` tells that entries were left out at a bound. Fails when the
// folder or list cannot be read or leaves nothing to play. Any other command is itself.
struct PreparedLoad {
    Args args;
    bool list_cut = false;
};
std::expected<PreparedLoad, std::string> prepare_load(const Args& args,
                                                      const std::filesystem::path& lists_dir);

void tune_cache_for_url(const mpv::MpvInstance& mpv, const Args& args);
std::expected<void, std::string> command_async(const mpv::MpvInstance& mpv, std::uint64_t id,
                                               const Args& args);

// The gateway commands.
// A loadfile is prepared first (see prepare_load); its answer then carries "list_cut": true
// when entries were left out.
Reply mpv_command(PlayerState& state, const Args& args,
                  const std::filesystem::path& lists_dir = {});
Reply mpv_command_async(PlayerState& state, const Args& args,
                        const std::filesystem::path& lists_dir = {});
Reply mpv_set(PlayerState& state, const std::string& name, const nlohmann::json& value);
Reply mpv_get(PlayerState& state, const std::string& name);
Reply mpv_observe(PlayerState& state, const Args& names);
Reply mpv_status(PlayerState& state);

} // namespace player
