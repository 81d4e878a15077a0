#pragma once
// The partner's podcast directory: its list of shows, each subscribable by a
// "kbox://podcast/" address.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "radio/kbox.hpp"

namespace kbox {

inline constexpr std::string_view kPodcastPrefix = "kbox://podcast/";

struct KboxPodcast {
    std::string feed_url;
    std::string title;
    std::string author;
    std::string genre;
    std::optional<std::string> artwork;
    std::uint32_t episodes = 0;
};

// The entries of one answer in the partner's order, each address once; objects without an id
// that can be a path segment, or without a name, are dropped.
std::vector<KboxPodcast> read_podcasts(const Json& answer);
nlohmann::ordered_json podcasts_json(const std::vector<KboxPodcast>& list);
// The partner's podcast list (600 s answer cache).
void podcasts(const State& state, Done<std::vector<KboxPodcast>> done);

} // namespace kbox
