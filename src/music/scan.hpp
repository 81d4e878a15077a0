#pragma once
// The music scan: walks the requested folders for audio files, takes unchanged songs over
// from the old library, reads the others on a few threads (`reader_threads`), sorts, writes
// index.json only when something changed, and reports "music-scan" progress.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "music/music.hpp"
#include "music/track.hpp"

namespace shell {
class App;
}

namespace music {

// The read-stage throttle: at most one read event per 120 ms, and always the last one.
struct ScanProgress {
    shell::App& app;
    std::mutex mutex; // guards last_event, last_done, reported; held through the emission
    std::chrono::steady_clock::time_point last_event;
    std::size_t last_done = 0;
    bool reported = false;
};

struct ScanConfig {
    // Processors this process may use; 0 when unknown. Tests set it.
    unsigned processors = 0;
    // Called when another scan is running and this one waits its turn; tests hold the first of
    // two scans until the second has queued.
    std::function<void()> on_queued = nullptr;
};

// The CPUs this process may run on (sched_getaffinity), 0 when unknown.
unsigned available_processors();
// 4 when unknown, 2 for one processor, else the count capped at 8.
unsigned reader_threads(unsigned processors);

// Whether a name ends in one of the audio extensions the scan takes.
bool is_audio_name(std::string_view name);
// Whether `path` is a regular file that is audio by its extension or, without one, by its first
// bytes: what a playlist's entry must be to count as a song.
bool is_audio_file(const std::string& path);

// The audio files of the folders and their lyrics sidecars, as the walk finds them; with
// `covers`, also the image of every folder that holds audio files.
std::vector<ScanEntry> walk_folders(const std::vector<fs::path>& folders,
                                    FolderCoverCache* covers = nullptr);

std::vector<Song> walk_and_read(const std::vector<fs::path>& folders, const std::vector<Song>& old,
                                ScanProgress& progress, const ScanConfig& config);
// The new library, as it is kept in memory.
std::shared_ptr<const LibrarySnapshot>
scan_folders(shell::App& app, const std::vector<std::string>& folders, const ScanConfig& config);

void report_read_progress(ScanProgress& progress, std::size_t done, std::size_t total);
void emit_scan_event(shell::App& app, std::string_view stage, std::size_t done, std::size_t total);

// "3.52s", "812.3ms", "950µs", "40ns".
std::string format_duration(std::chrono::nanoseconds elapsed);

} // namespace music
