#pragma once
// The track reader: one audio file into a Song, with the Korean-legacy repair of tag texts,
// the folder image or embedded picture as cover, and the cover keys the art cache resolves.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "music/music.hpp"
#include "music/tags.hpp"

namespace music {

struct ScanEntry {
    fs::path path;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool has_lrc = false;
    // False when the walk left `size` and `modified` to be looked up (fill_stat).
    bool stat_known = true;
};

// Looks up the size and time of an entry the walk left without them; false when the path no
// longer names a regular file.
bool fill_stat(ScanEntry& entry);

// Picks a folder's image from its entries' names, offered in the order the folder lists them.
class FolderCoverPick {
  public:
    void offer(std::string_view name);
    // The raw name of the best image so far.
    const std::optional<std::string>& best() const { return best_; }

  private:
    std::optional<std::string> best_;
    int best_rank_ = 99;
};

// Folder -> its folder image (or none), shared by the readers of one batch.
class FolderCoverCache {
  public:
    // The folder's image, listing the folder on its first request; the lock is held while
    // it lists, so readers of the same batch never list a folder twice.
    std::optional<fs::path> cover_of(const fs::path& folder);
    // Takes a folder's image from a listing made elsewhere (the scan's walk).
    void remember(const fs::path& folder, std::optional<fs::path> cover);

  private:
    std::mutex mutex_;                                                // guards covers_
    std::unordered_map<std::string, std::optional<fs::path>> covers_; // folder path -> image
};

struct WorkItem {
    ScanEntry entry;
    std::int64_t added = 0;
};

using ReadProgress = std::function<void(std::size_t done, std::size_t total)>;

// The shared state of the reader threads of one batch.
struct ReadBatch {
    ReadBatch(const std::vector<WorkItem>& items, FolderCoverCache& cache, ReadProgress report)
        : work(items), covers(cache), progress(std::move(report)) {}

    const std::vector<WorkItem>& work;
    FolderCoverCache& covers;
    ReadProgress progress;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex results_mutex; // guards results
    std::vector<Song> results;
};

// One file into a Song; never fails.
Song read_track(const ScanEntry& entry, FolderCoverCache& covers, std::int64_t added);
// The Song of a file whose reading failed: the stem as title, the rest empty.
Song default_song(const ScanEntry& entry, std::int64_t added, std::optional<std::string> art);
// One reader thread: takes files until the list is done, then hands over its Songs once.
void scan_tracks(ReadBatch& batch);

std::optional<fs::path> find_folder_cover(const fs::path& folder);
std::string cover_cache_key(std::string_view path, std::int64_t value);
// The key of a folder image: its path and modification time in Unix milliseconds.
std::string folder_image_key(const fs::path& image);
std::string picture_key(std::string_view bytes);
std::optional<std::string> pick_cover_picture(const std::vector<tags::Tag>& tags);
std::string fix_tag_text(std::string_view text);
// The lyrics of the first tag whose first lyrics item is non-blank text, repaired and trimmed.
std::optional<std::string> tag_lyrics(const std::vector<tags::Tag>& tags);

// The file name up to its last '.', where a leading '.' does not count.
std::string file_stem(std::string_view name);
// The last component of a path text ("" when it ends in '/').
std::string_view file_name(std::string_view path);

// The lyrics sidecar of an audio file: the path with its extension replaced by "lrc".
fs::path sidecar_path(const fs::path& audio);
// The sidecar as the scan's rule matches it: a "<stem>.lrc" with the stem in any case.
bool is_lyrics_name_of(std::string_view lrc_name, std::string_view audio_stem_lower);
// The sidecar of an audio file: the exact path when it is a file, else the first entry of the
// folder whose name matches the audio file's stem in any letter case.
std::optional<fs::path> find_sidecar(const fs::path& audio);

// find_sidecar for many files of one request: each folder is listed once, on its first use.
class SidecarFinder {
  public:
    std::optional<fs::path> find(const fs::path& audio);

  private:
    // folder path -> the names of its entries that are not folders, in listing order
    std::unordered_map<std::string, std::vector<std::string>> names_;
};

} // namespace music
