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

} // namespace music

namespace playlists {} // namespace playlists
