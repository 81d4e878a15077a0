#pragma once
// Live TV channels and the resolution of kbox://channel/ links to stream addresses.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "radio/kbox.hpp"

namespace radio {

struct LiveChannel {
    std::string id;
    std::uint32_t number = 0;
    std::string name;
    std::string category;
    std::string stream_url;
    std::optional<std::string> logo;
    std::optional<std::string> now;
    std::string_view status; // "ok" or "down"
};

// One "tv" channel object; none when it is dropped. `taken` holds the ids of this list.
std::optional<LiveChannel> read_live_channel(const kbox::Json& channel,
                                             std::set<std::string>& taken);
// Channels without a number get the next one after the greatest so far.
void number_channels(std::vector<LiveChannel>& channels);
std::vector<LiveChannel> live_channel_list(const kbox::Json& answer);
nlohmann::ordered_json live_channels_json(const std::vector<LiveChannel>& channels);

void live_channels(const kbox::State& kbox, kbox::Done<nlohmann::ordered_json> done);

} // namespace radio

namespace kbox {

inline constexpr std::chrono::seconds kLongestStreamLifetime{86'400};

// How long a resolved address is kept, from the stream answer's text ("expiresIn").
std::chrono::seconds stream_lifetime(std::string_view answer_text);

// The stream address of a "kbox://channel/" link, kept until 90 s before it expires.
void resolve(const State& state, std::string link, bool fresh, Done<std::string> done);

} // namespace kbox
