#pragma once
// The stream recorder: records the playing network stream into an audio file through mpv's
// "stream-record", and the recordings folder with its durations in recordings.json.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mpv/instance.hpp"
#include "shell/app.hpp"
#include "store/store.hpp"

namespace recorder {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline constexpr std::string_view kLog = "player::recorder";

struct ActiveRecording {
    std::optional<double> start_pos;
    fs::path path;
    fs::path work_path;
    std::string title;
    std::chrono::steady_clock::time_point started_at;
    std::uint64_t serial = 0;
    std::int64_t started = 0;
};

struct RecordingEntry {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
    std::optional<double> duration;
    std::int64_t created = 0;
};

// The recorder's process-wide state.
struct Recorder {
    std::mutex mutex; // guards active and reserved
    std::optional<ActiveRecording> active;
    // Final paths of recordings whose stop is still finishing: a new start must not take them.
    std::vector<fs::path> reserved;
};
Recorder& state();

// Set once, by the first record_start or record_stop; a stop without it skips the index
// and the event.
void set_app_handle(shell::App& app);

// recordings.json's writers (the stop and recording_delete) share this lock across their
// read, change and rewrite.
std::mutex& index_mutex();

fs::path recordings_dir();
// The private working folder ($XDG_CACHE_HOME/net.tarnwick.quen/quen-rec).
fs::path work_dir();
bool is_recording_file(const fs::path& path);
std::optional<RecordingEntry> recording_entry(const fs::path& path, std::optional<double> duration);
nlohmann::ordered_json entry_json(const RecordingEntry& entry);
std::string write_recording_entry(const RecordingEntry& entry);

std::string sanitize_title(std::string_view title);
std::string output_extension(std::string_view codec);
nlohmann::ordered_json snapshot(const std::optional<ActiveRecording>& active);

std::expected<nlohmann::ordered_json, std::string>
start_recording(shell::App& app, const mpv::InstanceRef& player, const std::string& title);
std::optional<RecordingEntry> stop_recording(const mpv::InstanceRef& player,
                                             std::optional<std::string> reason);
// Called at exit: finalises a running recording from its working file, without a dump.
void finish_at_exit(const mpv::InstanceRef& player);

void watch_stream(std::string address, mpv::InstanceRef player, std::uint64_t serial);
// Waits until no descriptor of this process points at `path`, at most `limit`.
void wait_file_released(const fs::path& path, std::chrono::seconds limit);

// Commands.
using Reply = std::expected<nlohmann::ordered_json, std::string>;
Reply recordings_list(const fs::path& data_dir);
Reply recording_delete(const fs::path& data_dir, const std::string& path);
Reply recordings_open_folder(shell::App& app);

} // namespace recorder

namespace store {
using RecordingsIndex = std::map<std::string, double>;
RecordingsIndex load_recordings(const std::filesystem::path& data_dir);
// The index with how it was read; one that could not be read must not be written.
Loaded<RecordingsIndex> load_recordings_document(const std::filesystem::path& data_dir);
std::string recordings_to_json(const RecordingsIndex& index);
} // namespace store

namespace player {
// Stops a running recording before a command that changes or ends the stream.
void stop_recording_on_switch(const mpv::InstanceRef& player, const std::vector<std::string>& args);
} // namespace player
