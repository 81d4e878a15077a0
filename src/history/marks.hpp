#pragma once
// The marks document (marks.json): the bookmarks of each media file and the intro and
// outro skip of each folder, with its reader, its writer and the key normalization.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace marks {

struct Bookmark {
    double time = 0;
    std::string name;
    std::int64_t created = 0;

    bool operator==(const Bookmark&) const = default;
};

struct FolderSkip {
    std::optional<double> intro_start;
    std::optional<double> intro_end;
    std::optional<double> outro_len;
    bool auto_skip = false;

    bool operator==(const FolderSkip&) const = default;
};

// Both maps ordered by the keys' bytes, which is also their written order.
struct Marks {
    std::map<std::string, std::vector<Bookmark>> bookmarks;
    std::map<std::string, FolderSkip> folders;

    bool operator==(const Marks&) const = default;
};

// Trimmed, '/' as '\', trailing '\' removed, fully lower-cased: the key under which a media
// path or a folder is stored.
std::string normalize_key(std::string_view path);

// The whole text of marks.json, strictly; the error text describes the first fault.
json::Result<Marks> read_marks(std::string_view text);

} // namespace marks

namespace json {

// Each record reads as an object or as an array of its values in field order.
template <> struct Codec<marks::Bookmark> {
    static Status read(Source& src, marks::Bookmark& out);
    static Ordered write(const marks::Bookmark& value);
};
template <> struct Codec<marks::FolderSkip> {
    static Status read(Source& src, marks::FolderSkip& out);
    static Ordered write(const marks::FolderSkip& value);
};
template <> struct Codec<marks::Marks> {
    static Status read(Source& src, marks::Marks& out);
    static Ordered write(const marks::Marks& value);
};

} // namespace json

namespace store {

// The marks object: "bookmarks", then "folders", every entry written. Used for marks.json
// and for the "marks" member of a settings backup; pretty-print it with json::pretty.
json::Ordered write_marks(const marks::Marks& value);

} // namespace store
