#pragma once
// The partner's replay catalogue: shows with their episodes, and films, as YouTube videos.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "radio/kbox.hpp"

namespace kbox {

struct ReplayShow {
    std::string id;
    std::string name;
    std::string kind;
    std::uint32_t episodes = 0;
    std::optional<std::string> thumbnail;
};

struct ReplayVideo {
    std::string title;
    std::string url;
    double duration = 0;
    std::optional<std::string> thumbnail;
    std::optional<std::uint32_t> year;
    std::uint32_t no = 0;
};

// None for a show without id or name, or whose id cannot be a path segment.
std::optional<ReplayShow> read_show(const Json& show);
// `position` counts every object of the list, dropped ones included.
std::optional<ReplayVideo> read_video(const Json& video, std::size_t position);
nlohmann::ordered_json write_videos(const std::vector<ReplayVideo>& videos);
std::vector<ReplayVideo> read_videos(const Json& answer, std::string_view key);
nlohmann::ordered_json catalogue_json(const Json& answer);

void replay(const State& state, Done<nlohmann::ordered_json> done);
void show_episodes(const State& state, std::string id, Done<nlohmann::ordered_json> done);

} // namespace kbox
