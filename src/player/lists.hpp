#pragma once
// Lists the engine would expand itself (a playlist file, a folder), read here instead, so that
// each entry is held to the address rules the page's own loads are held to.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace player {

// The entries of a local list or folder named by a load, in the order to play them; none when
// the address names neither (a media file, a stream, an HLS playlist, what does not exist).
// Every entry passes address_allowed and is no folder and no list itself; fails when nothing
// is left to play or the list cannot be read.
std::optional<std::expected<std::vector<std::string>, std::string>>
expanded_entries(const std::string& address);

} // namespace player
