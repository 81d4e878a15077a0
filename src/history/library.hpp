#pragma once
// Natural order of names, and the media files of one folder: the listing for the file
// browser and the next or previous file of the same kind.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace library {

// Digit runs by value, other characters by their lower-case forms, the bytes as the last
// tie-break: equal only for identical texts.
std::strong_ordering natural_cmp(std::string_view a, std::string_view b);

// For sorting: natural_cmp(a, b) < 0.
struct NaturalLess {
    bool operator()(std::string_view a, std::string_view b) const { return natural_cmp(a, b) < 0; }
};

enum class MediaKind : std::uint8_t { Video, Audio };

std::string_view kind_name(MediaKind kind); // "video" / "audio"

// Decided by the extension of the path's last component alone.
std::optional<MediaKind> media_kind(std::string_view path);

// The folder text joined with a name: '/' between them unless the folder is empty or
// already ends in '/'.
std::string join(std::string_view folder, std::string_view name);

struct FolderEntry {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
    std::int64_t modified = 0; // ms since 1970, 0 before it
    MediaKind kind = MediaKind::Video;
};

nlohmann::json to_json(const FolderEntry& entry);

// The media files of a folder in natural order by name; blocking.
std::expected<std::vector<FolderEntry>, std::string> list_folder(std::string_view folder);

// A "file:///" address becomes its path; a network address gives nothing.
std::optional<std::string> normalize_path(std::string_view text);

enum class Direction : std::uint8_t { Next, Previous };

// The neighbouring media file of the same kind in the path's folder; blocking.
std::optional<std::string> neighbour_file(std::string_view path, Direction direction);

} // namespace library
