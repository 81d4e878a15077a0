#pragma once
// What yt-dlp answers for an online video, before the engine's hook builds its loads from it:
// every address in it must be a web address, as the page's own loads must. The hook checks
// most fragment addresses itself, but not all (a DASH format's first, initialisation fragment
// goes into its EDL unchecked), and never the subtitles'.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ytdl_answer {

// Why the answer may not reach the engine; none when every address in it passes.
std::optional<std::string> refusal(const nlohmann::json& answer);

} // namespace ytdl_answer
