#pragma once
// How much the podcast downloads, the thumbnail work files and the recordings take, and
// emptying the first two.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace shell {
class App;
}
namespace storage {

namespace fs = std::filesystem;

// The folder in the user's music folder that the recorder writes and the storage page measures.
inline constexpr std::string_view kRecordingsFolder = "Quen 녹음";

struct StoragePaths {
    fs::path podcasts;
    fs::path thumbs;
    std::optional<fs::path> recordings;
};

struct StorageUsage {
    std::uint64_t podcasts_bytes = 0;
    std::uint64_t thumbs_bytes = 0;
    std::optional<std::uint64_t> recordings_bytes;
};

enum class Need { Named, Existing };

// The user's music folder: the XDG Music folder, else $HOME/Music. With Need::Existing each
// must be an existing folder (links followed) to count. None when neither serves.
std::optional<fs::path> music_folder(Need need = Need::Named);
std::optional<fs::path> music_folder(const char* xdg_music, const char* home, Need need);

StoragePaths storage_paths(shell::App& app);
StoragePaths storage_paths(const fs::path& data_dir, const std::optional<fs::path>& music);

// The logical length of every file below `path`; links are neither counted nor followed,
// and what cannot be read counts 0.
std::uint64_t dir_size(const fs::path& path);

// Measures on the blocking pool and waits for it.
std::expected<StorageUsage, std::string> measure_usage(const StoragePaths& paths);
json::Ordered write_usage(const StorageUsage& usage);

// Empties "thumbs" or "podcasts" (exact names); any other kind is refused.
std::expected<void, std::string> clear_kind(shell::App& app, const StoragePaths& paths,
                                            std::string_view kind);

std::expected<json::Ordered, std::string> storage_usage(shell::App& app);
std::expected<json::Ordered, std::string> storage_clear(shell::App& app, std::string_view kind);

// Connects what clearing "podcasts" runs (the setup connects the podcast downloads); false
// when one was connected.
bool on_clear_podcasts(std::function<void(shell::App&)> clear);

} // namespace storage
