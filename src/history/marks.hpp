#pragma once
// The marks document (marks.json): the bookmarks of each media file and the intro and
// outro skip of each folder, with its reader, its writer and the key normalization.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "store/document.hpp"

namespace shell {
class App;
}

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
// marks.json's pretty text.
std::string file_text(const Marks& value);

inline constexpr double kMaxSeconds = 10'000'000;
inline constexpr double kMinBookmarkGap = 0.05;
inline constexpr std::size_t kMaxBookmarks = 200;
inline constexpr std::size_t kMaxBookmarkKeys = 5'000;
inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::chrono::milliseconds kSaveDebounce{500};
static_assert(kSaveDebounce < store::kLongestSaveWait, "a burst must end in one write");

// The page's list as it is kept: valid times in whole milliseconds, trimmed and cut names,
// time order, no two times closer than kMinBookmarkGap, at most kMaxBookmarks (the newest).
std::vector<Bookmark> clean_bookmarks(std::vector<Bookmark> list);
// Stores a list under a normalized key (an empty one removes the key), keeps the number of
// keys within kMaxBookmarkKeys, and gives what is stored under the key afterwards.
std::vector<Bookmark> set_bookmarks(Marks& doc, const std::string& key, std::vector<Bookmark> list);
// Valid values in whole milliseconds, an intro start only before its end; nothing when
// neither an intro end nor an outro length is left.
std::optional<FolderSkip> clean_skip(FolderSkip skip);
// Stores or removes the skip under a normalized key and gives what is stored afterwards.
std::optional<FolderSkip> set_folder_skip(Marks& doc, const std::string& key,
                                          std::optional<FolderSkip> skip);
// A backup's entries replace those of equal keys as written; other entries stay.
void merge_backup(Marks& doc, const Marks& backup);

using MarksStore = store::DocumentStore<Marks>;

struct MarksState {
    static constexpr std::string_view kStateName = "MarksState";
    std::shared_ptr<MarksStore> store;
};

// Loads marks.json from the data directory, builds its store with its saver and manages it
// as MarksState. Once, at setup.
void manage_state(shell::App& app, const std::filesystem::path& data_dir);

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

store::Loaded<marks::Marks> load_marks(const fs::path& data_dir);
// Writes marks.json when it has unsaved changes.
Status save_marks(marks::MarksState& state);

} // namespace store
