#pragma once
// Speech-to-text subtitles: one job at a time makes an SRT file for a media file or stream
// with the user's whisper.cpp recognizer. This header is the job's frame: the state, the
// commands, numbering, cancellation, progress events and the job thread's body.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "i18n/i18n.hpp"
#include "platform/process.hpp"
#include "transcribe/output.hpp"
#include "transcribe/provision.hpp"

namespace shell {
class App;
}

namespace transcribe {

namespace fs = std::filesystem;

struct TranscribeJob {
    std::mutex child_lock;               // guards child
    std::optional<process::Child> child; // the recognizer while it runs
    std::atomic<bool> cancel{false};     // set once, never cleared
};
using JobRef = std::shared_ptr<TranscribeJob>;

struct RunningJob {
    JobRef job;
    std::uint64_t number = 0;
};
struct RunningSlot {
    std::mutex lock; // guards job
    std::optional<RunningJob> job;
};

// "<data>/whisper/tmp/<pid>": this process's work folder, made on first use and held with an
// flock for the life of the process, so another instance's start-up clean leaves it alone.
struct WorkFolder {
    std::mutex lock; // guards path and held
    fs::path path;
    fd::Unique held;
};

using Clock = std::chrono::steady_clock;
using Emit = std::function<void(const nlohmann::ordered_json&)>;

struct TranscribeState {
    static constexpr std::string_view kStateName = "TranscribeState";
    fs::path data_dir;
    std::vector<fs::path> mpv_dirs;
    std::shared_ptr<RunningSlot> running = std::make_shared<RunningSlot>();
    std::atomic<std::uint64_t> next_job{0};
    std::shared_ptr<WorkFolder> work = std::make_shared<WorkFolder>();
    ProvisionConfig provision = ProvisionConfig::from_environment();
};

// --- progress ---

struct TranscribeProgress {
    std::uint64_t job = 0;
    std::string stage;
    float progress = 0;
    std::string message;
    std::optional<std::string> path;
    bool cancelled = false;
};
// The event's payload: keys jobId, stage, progress, message, path (when present), cancelled
// (only when true); progress as the shortest decimal of the 32-bit value.
nlohmann::ordered_json progress_payload(const TranscribeProgress& p);

// One per job: drops an event that repeats the last stage and whole percent within 150 ms.
class ProgressReporter {
  public:
    ProgressReporter(Emit emit, std::uint64_t job,
                     std::function<Clock::time_point()> now = &Clock::now);
    void report(std::string_view stage, float fraction, std::string message);
    std::uint64_t job() const { return job_; }

  private:
    Emit emit_;
    std::uint64_t job_;
    std::function<Clock::time_point()> now_;
    std::mutex lock_; // guards the last event
    Clock::time_point last_at_;
    std::string last_stage_;
    std::int32_t last_percent_ = -1;
};

// 100 × fraction (taken to a millionth) truncated into int32, saturating; NaN gives 0.
std::int32_t whole_percent(double fraction);
// "Creating subtitles {p}%" with the stage "transcribe".
void report_transcribe_progress(ProgressReporter& reporter, float fraction);
// The 1–8 ASCII letters after "auto-detected language:", case kept; none otherwise.
std::optional<std::string> detected_language(std::string_view line);

// --- jobs ---

// Checks in order model, source, language, busy; then numbers the job and starts its thread.
std::expected<std::uint64_t, std::string> start_job(TranscribeState& state, Emit emit,
                                                    std::string_view path, std::string_view lang,
                                                    bool translate, std::string_view model);
// Asks the job to stop: the flag, then SIGTERM to a running recognizer (SIGKILL with `kill`).
void cancel_job(TranscribeJob& job, bool kill = false);
// transcribe_cancel: true when the running job has that number.
bool cancel(TranscribeState& state, std::uint64_t job_id);
// transcribe_status.
nlohmann::ordered_json status(TranscribeState& state);

// Setup: removes what earlier processes left in "<data>/whisper/tmp" (folders whose lock is
// free, and loose files); failures are ignored.
void clean_work_root(const fs::path& data_dir);
// The process's work folder, made and locked on first use.
std::expected<fs::path, std::string> work_folder(WorkFolder& work, const fs::path& data_dir);

struct JobContext {
    std::string source;
    std::string lang;
    const SpeechModel* model = nullptr;
    bool translate = false;
    fs::path data_dir;
    std::vector<fs::path> mpv_dirs;
    JobRef job;
    Emit emit;
    std::shared_ptr<RunningSlot> running;
    std::uint64_t number = 0;
    std::shared_ptr<WorkFolder> work;
    ProvisionConfig provision;
};

// The body of "quen-transcribe": the pipeline, the work files' removal, the slot's release and
// the final event.
void run_job(JobContext context);

// Extracts 16 kHz mono 16-bit PCM into `wav` with a private libmpv instance; the source's
// duration in seconds (0 when never read), or the message.
std::expected<double, std::string> extract_audio(const std::string& source, const fs::path& wav,
                                                 const std::vector<fs::path>& mpv_dirs,
                                                 TranscribeJob& job, ProgressReporter& reporter);

// The managed state as setup registers it.
std::shared_ptr<TranscribeState> make_state(fs::path data_dir, std::vector<fs::path> mpv_dirs);
// The exit handler's step: a running job is cancelled, its recognizer killed, nothing waited for.
void on_exit(TranscribeState& state);
void emit_progress(shell::App& app, const nlohmann::ordered_json& payload);

} // namespace transcribe
