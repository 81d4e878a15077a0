#pragma once
// The music library's commands, its covers', playlists' and playlist files' commands, and
// the music state of the setup hook.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "music/music.hpp"

namespace shell {
class App;
}

namespace music {

inline constexpr std::size_t kReadFilesLimit = 5000;
// A lyrics sidecar larger than this counts as unreadable.
inline constexpr std::size_t kSidecarLimit = 16 * 1024 * 1024;

// Creates music/art under the data directory (a failure is ignored) and registers
// MusicState; index.json is not read here.
void manage_state(shell::App& app, const std::filesystem::path& data_dir);

// The Songs of the first 5,000 paths that name readable files, in list order; their cover
// keys are registered with `state` when there is one.
std::vector<Song> read_files(MusicState* state, const std::vector<std::string>& paths);
// {"text","source"} from the sidecar or the tags, or null.
nlohmann::ordered_json read_lyrics(const std::string& path);
// The sidecar's bytes as text: UTF-8 (with or without its mark), UTF-16 by its mark,
// else EUC-KR; malformed sequences replaced.
std::string decode_sidecar(std::string_view bytes);
// The Music folder when it exists, else $HOME/Music when it exists, else none.
std::optional<std::string> default_folder();

void music_scan(lib::Args args, lib::Deferred answer);
// The first call reads index.json, which is file work: it runs on the blocking pool.
void music_library(lib::Args args, lib::Deferred answer);
void music_read_files(lib::Args args, lib::Deferred answer);
void music_lyrics(lib::Args args, lib::Deferred answer);
lib::Reply music_default_folder(lib::Args& args);
void music_art_file(lib::Args args, lib::Deferred answer);

inline constexpr lib::Body kCommands[] = {
    lib::later("music_scan", music_scan),
    lib::later("music_library", music_library),
    lib::later("music_read_files", music_read_files),
    lib::later("music_lyrics", music_lyrics),
    lib::here("music_default_folder", music_default_folder),
    lib::later("music_art_file", music_art_file),
};

} // namespace music

namespace playlists {

lib::Reply music_playlists(lib::Args& args);
lib::Reply music_play_record(lib::Args& args);
// Both write the file before they answer: file work, so on the blocking pool.
lib::Reply music_playlists_set(lib::Args& args);
lib::Reply music_plays_clear(lib::Args& args);
void music_m3u_read(lib::Args args, lib::Deferred answer);
void music_m3u_write(lib::Args args, lib::Deferred answer);
void music_paths_exist(lib::Args args, lib::Deferred answer);

inline constexpr lib::Body kCommands[] = {
    lib::here("music_playlists", music_playlists),
    lib::here("music_play_record", music_play_record),
    lib::blocking("music_playlists_set", music_playlists_set),
    lib::blocking("music_plays_clear", music_plays_clear),
    lib::later("music_m3u_read", music_m3u_read),
    lib::later("music_m3u_write", music_m3u_write),
    lib::later("music_paths_exist", music_paths_exist),
};

} // namespace playlists
