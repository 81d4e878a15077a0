#pragma once
// Clip export: a time range of a local file saved beside it as a stream copy, an MP4 or a
// GIF, each attempt driven through a private headless libmpv instance.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mpv/instance.hpp"
#include "shell/app.hpp"

namespace clip {

namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;

enum class ClipMode { Copy, Mp4, Gif };
std::string_view mode_text(ClipMode mode); // "copy", "mp4", "gif"
std::string_view mode_name(ClipMode mode); // "Copy", "Mp4", "Gif"
std::optional<ClipMode> parse_mode(std::string_view text);

// What every run of one export reports its progress through.
struct ClipProgressReporter {
    std::function<void(double)> callback;
    std::chrono::steady_clock::time_point last;
    double high = 0; // the most reported so far: a retry never moves the bar back
};
// The most a run reports: 1 is the closing event's, once the file is complete.
inline constexpr double kRunCeiling = 0.99;
// Reports `fraction` (clamped to 0..kRunCeiling, and never below an earlier report) when
// 150 ms have passed since the last report.
void report(ClipProgressReporter& reporter, double fraction,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The clip-progress payload, keys in their fixed order.
nlohmann::ordered_json progress_payload(std::uint64_t id, ClipMode mode, double progress, bool done,
                                        const std::optional<std::string>& path,
                                        const std::optional<std::string>& error);
void emit_progress(shell::App& app, const nlohmann::ordered_json& payload);

// --- the runs ---

// "mp4", "mov", "webm" or "mkv": the container a stream copy of `source` is written as.
std::string copy_extension(const fs::path& source);
mpv::Options base_options();
mpv::Options gif_options(std::string_view graph);
// The palette graph holds every frame until its input ends, and the engine's "end" applies to
// what leaves the graph: without the trim it reads and holds the rest of the file.
std::string palette_graph(double end);
inline constexpr std::string_view kPlainGraph =
    "lavfi=[fps=12,scale=480:-2:flags=lanczos,format=rgb8]";

// The cache cap of a copy run: source size + 64 MiB, at most 3 GiB (also when unknown).
std::uint64_t cache_cap(std::optional<std::uint64_t> source_size);
// The option pairs each run appends to the base options.
mpv::Options encode_options(const std::string& output, double start, double end);
mpv::Options copy_options(double start, double end, std::uint64_t cap);
// MPEG transport and program streams: no index, so seeks land on the keyframe after a target.
bool unindexed(const fs::path& source);
// What an encode run of `source` adds so that its exact seek lands where asked.
mpv::Options seek_options(const fs::path& source);
// The run's deadline: 120 s plus k seconds per second of range, saturating.
std::chrono::steady_clock::time_point run_deadline(std::chrono::steady_clock::time_point now, int k,
                                                   double start, double end);

// The range's end once the source's duration is known: an end past the file (a page's 1e300)
// is cut to the duration, so the deadline and the progress follow what can be written.
double known_end(double start, double end, std::optional<double> duration);

// One look at "demuxer-cache-state" during a copy run.
struct CacheCheck {
    enum Verdict { Wait, Dump, TooLong } verdict = Wait;
    std::optional<double> fraction; // to report, when the cache end is known
};
CacheCheck check_cache(const nlohmann::json& state, double start, double end, std::uint64_t cap);
// "The file wasn't created" in the current language, with the system's reason when given.
std::string not_created_text(std::string_view detail = {});

// The encoder driver names of the library, read once per process.
const std::vector<std::string>& encoder_list(const mpv::ApiRef& api);

struct EncoderChoice {
    std::string video, audio, video_options;
};
EncoderChoice choose_encoders(const std::vector<std::string>& list);

// The share of an encode run's bar that its reading takes: a palette run reads the whole
// range before it writes a frame, so "time-pos" stands still until the palette is made.
inline constexpr double kPaletteReadShare = 0.8;
// The bar of an encode run from "demuxer-cache-state" (its "reader-pts", or "eof") and
// "time-pos"; nothing when neither is known yet.
std::optional<double> encode_fraction(const nlohmann::json& cache_state,
                                      std::optional<double> time_pos, double start, double end,
                                      double read_share);

Result encode(const mpv::ApiRef& api, const fs::path& source, const fs::path& output,
              mpv::Options mode_options, double start, double end, ClipProgressReporter& reporter,
              double read_share = 0);
Result copy_range(const mpv::ApiRef& api, const fs::path& source, const fs::path& output,
                  double start, double end, ClipProgressReporter& reporter);

// --- the export ---

inline constexpr unsigned kNameTries = 99'999;
// Creates the first free "{stem} (클립 {k}).{ext}" beside `source` (exclusively, so two
// exports never share one) and answers its path; "{stem} (클립).{ext}" after `tries` names.
std::expected<fs::path, std::string> reserve_output(const fs::path& source, std::string_view ext,
                                                    unsigned tries = kNameTries);

// Steps 2–4 of the worker: the range as [lo, hi], or "Invalid range" / "The range is too
// short". A GIF keeps at most its first 15 seconds.
std::expected<std::pair<double, double>, std::string> checked_range(double start, double end,
                                                                    ClipMode mode);

struct ExportInput {
    std::vector<fs::path> library_dirs;
    fs::path source;
    double start = 0, end = 0;
    std::uint64_t id = 0;
    ClipMode mode = ClipMode::Copy;
    std::function<void(double)> on_progress; // clip::report_progress bound to the export
};
struct ExportOutput {
    fs::path path;
    std::string encoder;
};
std::expected<ExportOutput, std::string> run_export(const ExportInput& input);

// Steps 1–3 of the command: the local path of `text`, or the "only files on this PC" text.
std::expected<fs::path, std::string> local_source(std::string_view text);

// The whole command: checks, numbering, events, the worker; blocks its thread.
std::expected<nlohmann::ordered_json, std::string> clip_export(shell::App& app,
                                                               std::string_view path, double start,
                                                               double end, ClipMode mode,
                                                               std::vector<fs::path> library_dirs);

} // namespace clip
