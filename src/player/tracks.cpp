/*
 * Switches a loaded file to its own default subtitle track when that suits the user's languages
 * better than the engine's pick. The mpv access sits in prefer_default_subtitle, which reads the
 * properties, has the language list split into codes, and sets "sid" only if preferred_subtitle
 * returns an id. The choice itself works on JSON values and keeps no state between files. Wherever
 * a step yields nothing, the engine's pick stays.
 */
#include "player/tracks.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "base/text.hpp"
#include "player/player.hpp"

namespace player {

namespace {

using Json = nlohmann::json;

// Larger than any real list position, so one "less than" test both orders the tracks and rejects
// unread languages.
constexpr std::size_t kUnread = std::numeric_limits<std::size_t>::max();

// Lower is better, and the whole code must match apart from case: with "de", "en" a track marked
// "EN" ranks 1, while "eng" is unread.
std::size_t rank_of(const Json& track, const std::vector<std::string>& languages) {
    const auto lang = track.value("lang", std::string());
    if (lang.empty())
        return kUnread;
    const auto at = std::ranges::find_if(
        languages, [&](const std::string& code) { return text::iequals_ascii(code, lang); });
    return at == languages.end() ? kUnread : static_cast<std::size_t>(at - languages.begin());
}

// The object test comes first because value() throws on other JSON types. The id test lets callers
// read "id" as an integer without checking again.
bool is_sub(const Json& track) {
    return track.is_object() && track.value("type", std::string()) == "sub" &&
           track.contains("id") && track["id"].is_number_integer();
}

// The primary subtitle the engine shows, if any (a secondary one is also "selected").
const Json* shown_sub(const Json& tracks) {
    for (const auto& track : tracks)
        if (is_sub(track) && track.value("selected", false) &&
            track.value("main-selection", 0) == 0)
            return &track;
    return nullptr;
}

} // namespace

std::vector<std::string> language_codes(const Json& slang) {
    std::vector<std::string> codes;
    // Blank pieces are dropped, and each code is copied into `codes`, so the views passed in may
    // point at temporaries.
    const auto add = [&](std::string_view code) {
        if (const auto trimmed = text::trim_ascii(code); !trimmed.empty())
            codes.emplace_back(trimmed);
    };
    if (slang.is_array()) {
        for (const auto& code : slang)
            if (code.is_string())
                add(code.get<std::string>());
    } else if (slang.is_string()) {
        const auto list = slang.get<std::string>();
        std::string_view rest = list;
        // For "de, en,," the loop adds "de" and "en" and drops an empty piece; what follows the
        // last comma is handled after the loop.
        for (auto comma = rest.find(','); comma != std::string_view::npos; comma = rest.find(',')) {
            add(rest.substr(0, comma));
            rest.remove_prefix(comma + 1);
        }
        add(rest);
    }
    return codes;
}

std::optional<std::int64_t> preferred_subtitle(const Json& track_list,
                                               const std::vector<std::string>& languages) {
    if (!track_list.is_array())
        return std::nullopt;
    const Json* shown = shown_sub(track_list);
    if (shown != nullptr && shown->value("external", false))
        return std::nullopt; // a file beside the media was put there to be shown
    // Points into `track_list`, so it holds only while that value is unchanged.
    const Json* best = nullptr;
    std::size_t best_rank = kUnread;
    for (const auto& track : track_list) {
        if (!is_sub(track) || track.value("external", false) || !track.value("default", false))
            continue;
        // Strictly less, so the earlier track wins a tie. With "de", "en", a default in "en" (rank
        // 1) gives way to a later one in "de" (rank 0).
        if (const auto rank = rank_of(track, languages); rank < best_rank) {
            best = &track;
            best_rank = rank;
        }
    }
    if (best == nullptr)
        return std::nullopt;
    const auto id = (*best)["id"].get<std::int64_t>();
    if (shown != nullptr && (*shown)["id"].get<std::int64_t>() == id)
        return std::nullopt;
    return id;
}

void prefer_default_subtitle(const mpv::MpvInstance& mpv) {
    // The option keeps what was asked for, whereas plain "sid" reports the track actually selected
    // during playback and would hide the "auto".
    const auto chosen = mpv::get_property(mpv, "options/sid");
    if (!chosen || !chosen->is_string() || chosen->get<std::string>() != "auto")
        return;
    const auto slang = mpv::get_property(mpv, "slang");
    const auto tracks = mpv::get_property(mpv, "track-list");
    if (!slang || !tracks)
        return;
    const auto id = preferred_subtitle(*tracks, language_codes(*slang));
    if (!id)
        return;
    // The page sets "auto" again before each load, so the choice holds for this file only.
    if (auto set = mpv::set_property(mpv, "sid", *id); !set)
        qlog::warn(kLog, "default subtitle: {}", set.error());
}

} // namespace player
