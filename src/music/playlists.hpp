#pragma once
// The playlists document `music/playlists.json`: the user's playlists as the page edits them
// and the play count of every file, kept in memory for the whole run with a 2 s saver.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "store/document.hpp"
#include "store/store.hpp"

namespace shell {
class App;
}

namespace playlists {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "playlists.json";
inline constexpr std::chrono::milliseconds kSaveDebounce{2000};
static_assert(kSaveDebounce < store::kLongestSaveWait, "a burst must end in one write");
// Names are cut to this many characters.
inline constexpr std::size_t kNameLimit = 120;

struct Playlist {
    std::string id;
    std::string name;
    std::int64_t created = 0;
    std::int64_t updated = 0;
    std::vector<std::string> paths;

    static const json::Record<Playlist>& json_record();
    bool operator==(const Playlist&) const = default;
};

struct PlayStat {
    std::uint32_t count = 0;
    std::int64_t last = 0;

    static const json::Record<PlayStat>& json_record();
    bool operator==(const PlayStat&) const = default;
};

struct PlaylistsDoc {
    std::uint32_t version = 0;
    std::vector<Playlist> playlists;
    std::map<std::string, PlayStat, std::less<>> plays;

    static const json::Record<PlaylistsDoc>& json_record();
    bool operator==(const PlaylistsDoc&) const = default;
};

using PlaylistsStore = store::DocumentStore<PlaylistsDoc>;

struct PlaylistsState {
    static constexpr std::string_view kStateName = "PlaylistsState";
    std::shared_ptr<PlaylistsStore> store;
};

// Strict JSON; each record as an object or as an array of its values in field order.
json::Result<PlaylistsDoc> read_doc(std::string_view text);
// Two-space pretty JSON without a final line break; every key written.
std::string file_text(const PlaylistsDoc& doc);

// Paths repeat inside one playlist when their keys are equal: on Linux the exact path.
std::string_view path_key(std::string_view path);
// Drops blank and repeated ids and blank or repeated paths; trims and cuts names, giving a
// nameless playlist the current language's default name.
std::vector<Playlist> clean_playlists(std::vector<Playlist> received);
// Counts one play at `now` (Unix ms): the count stops at its maximum, `last` never goes back.
PlayStat record_play(PlaylistsDoc& doc, std::string_view path, std::int64_t now);

// Loads playlists.json from the music folder, builds its store with its 2 s saver and
// manages it as PlaylistsState. Once, at setup.
void manage_state(shell::App& app, const fs::path& data_dir);

} // namespace playlists

namespace store {

store::Loaded<playlists::PlaylistsDoc> load_playlists(const fs::path& data_dir,
                                                      const ByteReader& read_bytes = {});
// Writes playlists.json when it has unsaved changes.
Status save_playlists(playlists::PlaylistsState& state);

} // namespace store
