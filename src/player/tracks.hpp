#pragma once
// The subtitle track a file opens with. The engine ranks tracks by the language list alone, so a
// file's own default in a language the user also reads lost to a track in the first language.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mpv/instance.hpp"

namespace player {

// The engine's "slang" value (a list node or a comma-separated text) as its codes.
std::vector<std::string> language_codes(const nlohmann::json& slang);

// The embedded track to show instead of the engine's pick, from its "track-list": the default
// track in the best-ranked language of `languages`; none when the engine's pick stays (it is
// already that track, it is a file found beside the media, or no default is in a read language).
std::optional<std::int64_t> preferred_subtitle(const nlohmann::json& track_list,
                                               const std::vector<std::string>& languages);

// On a loaded file whose track the user has not chosen ("sid" still "auto"), shows the file's
// default subtitle track when it is in a language the user reads.
void prefer_default_subtitle(const mpv::MpvInstance& mpv);

} // namespace player
