#pragma once
// What a transcription needs on disk before it starts: the recognizer (the user's whisper-cli,
// or a pinned package installed under the data directory) and a speech model, downloaded with
// resume and checked by its published SHA-256.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe {

namespace fs = std::filesystem;
using Status = std::expected<void, std::string>;

class ProgressReporter;
struct TranscribeJob;

struct SpeechModel {
    std::string_view id;
    std::string_view label;
    std::string_view file;
    std::string_view sha256;
    std::uint64_t size = 0;
};

inline constexpr std::array<SpeechModel, 2> MODELS{{
    {"base", "빠르게", "ggml-base.bin",
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147'951'465},
    {"small", "정확하게", "ggml-small.bin",
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 487'601'967},
}};
const SpeechModel* find_model(std::string_view id);

// A recognizer package that may be installed: a release tag and asset pinned with its size
// and digest. Only a release listed here is ever downloaded.
struct PackageRow {
    std::string_view tag;
    std::string_view asset;
    std::uint64_t size = 0;
    std::string_view sha256;
};
// No Linux build of the recognizer is published, so nothing is pinned here.
inline constexpr std::array<PackageRow, 0> PACKAGES{};

inline constexpr std::string_view kReleasesVariable = "QUEN_WHISPER_RELEASES";
inline constexpr std::string_view kModelsVariable = "QUEN_WHISPER_MODELS";
inline constexpr std::string_view kCliVariable = "QUEN_WHISPER_CLI";

// Endpoints and pinned packages, read once; tests replace them.
struct ProvisionConfig {
    std::string releases_api; // release list base, "repos/…/releases?per_page=15" appended
    std::string download_web; // web host of the fixed package address
    std::string models_base;  // ends in "/", the model's file appended
    std::vector<PackageRow> packages;
    static ProvisionConfig from_environment();
};

// The recognizer this process would run.
struct Recognizer {
    fs::path program;
    bool package = false; // installed under <data>/whisper/bin (needs LD_LIBRARY_PATH)
};
// QUEN_WHISPER_CLI when set (the only candidate), else whisper-cli on PATH, else the
// installed package; none when that candidate is not a regular executable file.
std::optional<Recognizer> find_recognizer(const fs::path& data_dir);
bool whisper_ready(const fs::path& data_dir);

fs::path model_path(const fs::path& data_dir, std::string_view file);
// Present when the file has exactly the published size; no hash.
bool model_downloaded(const fs::path& data_dir, const SpeechModel& model);

// Lowercase hex SHA-256 of a file, read in 1 MiB pieces; the errno on failure.
std::expected<std::string, int> sha256_file(const fs::path& path);

// Makes sure the recognizer and the model are there; "Cancelled" when the job stops meanwhile.
Status provision(const fs::path& data_dir, const ProvisionConfig& config, TranscribeJob& job,
                 ProgressReporter& reporter, const SpeechModel& model);

// The download's progress operation: (reporter, bytes received, bytes expected).
using DownloadProgressFn = void (*)(ProgressReporter&, std::uint64_t, std::uint64_t);
void whisper_download_progress(ProgressReporter& reporter, std::uint64_t received,
                               std::uint64_t expected);
void model_download_progress(ProgressReporter& reporter, std::uint64_t received,
                             std::uint64_t expected);

// Downloads `url` into `target` through "<target>.part", resuming from what is there.
// `sha256`, when given, is checked on the complete ".part" before the rename: a mismatch
// deletes it and fails with `damaged`.
struct DownloadCheck {
    std::string_view sha256;
    std::string damaged;
    std::string unreadable;            // ": {system text}" follows
    std::function<void()> before_hash; // the model's "Checking the AI model"
};
Status download_resumable(const std::string& url, const fs::path& target, std::uint64_t expected,
                          TranscribeJob& job, ProgressReporter& reporter,
                          DownloadProgressFn progress, const DownloadCheck& check);

// The read time-out of the download client; tests shorten it before the first download.
void set_download_read_timeout(std::chrono::milliseconds timeout);

// --- the package step ---

struct WhisperRelease {
    std::string tag;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
};
// Whisper package file name part: the tag's "-", ".", digits and ASCII letters, at most 32.
std::string package_tag(std::string_view tag);
// Unpacks the recognizer's files from `zip` into `bin` through "bin.new".
Status install_whisper_zip(const fs::path& zip, const fs::path& bin);

} // namespace transcribe

namespace transcribe {
// "Speech recognizer not found" in the current language.
std::string recognizer_missing_text();
} // namespace transcribe
