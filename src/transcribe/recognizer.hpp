#pragma once
// One run of whisper-cli: its command line, its output lines turned into progress and the
// detected language, cancel and time limit by SIGTERM (SIGKILL 2 s later), and its verdict.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/provision.hpp"

namespace transcribe {

class ProgressReporter;
struct TranscribeJob;

// Generous for any machine: ten times the audio's length and five minutes more.
std::chrono::milliseconds recognizer_time_limit(double duration);

struct RecognizerRun {
    Recognizer recognizer;
    fs::path data_dir;
    std::string model_file;
    fs::path work_dir; // relative to <data>/whisper: "tmp/<pid>"
    std::string stem;
    std::string lang;
    bool translate = false;
    double duration = 0; // seconds, positive
    // Stopped (SIGTERM, SIGKILL 2 s later) and failed when still running after this.
    std::chrono::milliseconds time_limit = recognizer_time_limit(0);
};

// 2..8 from the processors available; 0 gives 4.
unsigned thread_count(unsigned processors);
// The 12 arguments (13 with "-tr" last) after the program.
std::vector<std::string> recognizer_arguments(const RecognizerRun& run, unsigned threads);

// The fraction of a "progress = N%" line (clamped to 0..1); none without digits and "%".
std::optional<float> progress_of_line(std::string_view line);
// The fraction of a cue line "[a --> h:m:s]" for `duration` seconds (× 0.99, at most 1).
std::optional<float> cue_progress(std::string_view line, double duration);
// Bytes as UTF-8 with U+FFFD for invalid sequences, trailing white space removed.
std::string clean_line(std::string_view bytes);

// The detected language (none when not reported), or the message for the page.
std::expected<std::optional<std::string>, std::string>
run_recognizer(const RecognizerRun& run, TranscribeJob& job, ProgressReporter& reporter);

} // namespace transcribe
