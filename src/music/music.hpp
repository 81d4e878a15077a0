#pragma once
// The music library: the Song record, the library index `index.json`, the in-memory library
// state with its cover-key map, and the compact writers of songs and snapshots.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/json.hpp"
#include "store/store.hpp"

namespace music {

namespace fs = std::filesystem;

inline constexpr std::string_view kTarget = "music";
inline constexpr std::string_view kIndexName = "index.json";

struct Song {
    std::string path;
    std::string title;
    std::string artist;
    std::string album;
    std::string albumArtist;
    std::uint32_t track = 0;
    std::uint32_t disc = 0;
    std::uint32_t year = 0;
    std::string genre;
    double duration = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t added = 0;
    std::optional<std::string> art;
    bool lyrics = false;

    static const json::Record<Song>& json_record();
    // All 15 fields equal; `duration` by floating-point equality.
    bool operator==(const Song&) const = default;
};

struct Index {
    std::uint32_t version = 1;
    std::vector<Song> songs;

    static const json::Record<Index>& json_record();
};

struct LibrarySnapshot {
    std::vector<Song> songs;
    std::vector<std::string> folders;
    std::int64_t scannedAt = 0;
};

// Reads the bytes of index.json; the failure is the errno value. Tests replace it to make a
// file unreadable.
using IndexReader = store::ByteReader;

// index.json grows with the library (about 330 bytes a song): a library of a million songs
// with long paths still loads, where the other documents' cap ends near 200,000.
inline constexpr std::uint64_t kMaxIndexBytes = std::uint64_t{1} << 30;

class MusicState {
  public:
    static constexpr std::string_view kStateName = "MusicState";

    explicit MusicState(fs::path music_dir, IndexReader reader = {});

    const fs::path& music_dir() const { return music_dir_; }
    fs::path index_path() const { return music_dir_ / kIndexName; }

    // Held by a scan from start to end, so scans run one after another.
    std::mutex& scan_lock() { return scan_lock_; }

    // Loads index.json on the first call of the run and returns a copy of the library.
    LibrarySnapshot load_index();
    // The same library without a copy: it never changes, a scan replaces it whole.
    std::shared_ptr<const LibrarySnapshot> library();
    // Makes sure the library is loaded, without copying it.
    void ensure_loaded();
    // Replaces the whole library (the scan's last step); the new one.
    std::shared_ptr<const LibrarySnapshot> replace_library(LibrarySnapshot snapshot);
    // False when index.json was there but could not be read: it is then never written this run.
    bool index_writable();

    void remember_art_sources(const std::vector<Song>& songs);
    std::optional<std::string> art_source(std::string_view key);

  private:
    void load_locked();

    const fs::path music_dir_;
    const IndexReader reader_;

    std::mutex scan_lock_; // guards no data

    std::mutex library_mutex_; // guards library_, index_writable_
    std::shared_ptr<const LibrarySnapshot> library_;
    bool index_writable_ = true;

    std::mutex art_mutex_; // guards art_sources_
    std::unordered_map<std::string, std::string> art_sources_;
};

LibrarySnapshot load_index(MusicState& state);
void ensure_loaded(MusicState& state);
void remember_art_sources(MusicState& state, const std::vector<Song>& songs);
std::optional<std::string> art_source(MusicState& state, std::string_view key);

// The Index reader: strict JSON, object or array form.
json::Result<Index> read_index(std::string_view text);
// The `songs` array alone.
json::Result<std::vector<Song>> read_songs(std::string_view text);

// Appends the compact JSON array of the songs to `out`.
void write_song(const std::vector<Song>& songs, std::string& out);
// Appends one JSON string; invalid UTF-8 is replaced.
void write_string(std::string_view text, std::string& out);
// {"version":1,"songs":[...]}
std::string index_text(const std::vector<Song>& songs);
// {"songs":[...],"folders":[...],"scannedAt":N}
std::string snapshot_text(const LibrarySnapshot& snapshot);
// The answer of music_library: the library, loaded on the first call, as snapshot_text.
std::string library_text(MusicState& state);

// Unix milliseconds of a file time or of now; 0 for times not after 1970.
std::int64_t unix_millis(const fs::file_time_type& time);
std::int64_t now_millis();

} // namespace music
