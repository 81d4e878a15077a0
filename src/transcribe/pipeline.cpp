// The job thread: provisioning, audio extraction with a private libmpv instance, the
// recognizer run, saving the subtitles, and the job's final event.
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/log.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "mpv/instance.hpp"
#include "transcribe/recognizer.hpp"
#include "transcribe/transcribe.hpp"

namespace transcribe {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Compared with libmpv's own error text in drive_extraction, so it must match that wording
// exactly.
constexpr std::string_view kNothingToPlay = "no audio or video data played";

// Lets one helper serve functions whose std::expected holds different value types.
std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// Makes the player an encoder that writes 16 kHz mono 16-bit PCM. That is 16,000 samples of 2
// bytes, or 32,000 bytes a second, the number run_pipeline divides by when no duration is known;
// the two must change together.
mpv::Options extraction_options(const fs::path& wav) {
    // The user's configuration, scripts, side files and saved positions are switched off so they
    // cannot alter the output. "idle" keeps the player running until a file is loaded.
    mpv::Options options{
        {"o", wav.string()},
        {"of", "wav"},
        {"oac", "pcm_s16le"},
        {"af", "lavfi=[aresample=16000,aformat=sample_fmts=s16:channel_layouts=mono]"},
        {"vid", "no"},
        {"sid", "no"},
        {"ocopy-metadata", "no"},
        {"audio-file-auto", "no"},
        {"sub-auto", "no"},
        {"cover-art-auto", "no"},
        {"audio-display", "no"},
        {"config", "no"},
        {"terminal", "no"},
        {"load-scripts", "no"},
        {"ytdl", "no"},
        {"osc", "no"},
        {"input-default-bindings", "no"},
        {"resume-playback", "no"},
        {"save-position-on-quit", "no"},
        {"idle", "yes"},
        {"keep-open", "no"},
        // Held until the tracks are read: a short file can otherwise end, and take its track
        // list with it, before a slow reader of the events asks for them.
        {"pause", "yes"}};
    mpv::add_checked_tls(options);
    return options;
}

// A missing or non-numeric property gives 0, which drive_extraction takes as a duration not yet
// known.
double number_property(const mpv::MpvInstance& mpv, std::string_view name) {
    auto value = mpv::get_property(mpv, name);
    if (!value || !value->is_number())
        return 0;
    return value->get<double>();
}

bool has_audio_track(const mpv::MpvInstance& mpv) {
    auto tracks = mpv::get_property(mpv, "track-list");
    if (!tracks || !tracks->is_array())
        return false;
    for (const auto& t : *tracks)
        if (t.is_object() && t.contains("type") && t["type"] == "audio")
            return true;
    return false;
}

// The engine's last error lines of one extraction, logged when it fails: the message the user
// sees names no cause.
class EngineErrors {
  public:
    void add(const mpv::event::Log& line) {
        // At eight lines the oldest is dropped: after ten errors, the third to the tenth are kept.
        if (lines_.size() == kKept)
            lines_.erase(lines_.begin());
        lines_.push_back(fmt::format("[{}] {}", line.prefix, line.text));
    }
    void log(const std::string& source) const {
        for (const auto& line : lines_)
            qlog::warn(kLogTarget, "extract {}: {}", mpv::valid_utf8(source), line);
    }

  private:
    static constexpr std::size_t kKept = 8;
    std::vector<std::string> lines_;
};

// The extraction loop over one loaded instance; the duration, or the message.
std::expected<double, std::string> drive_extraction(const mpv::MpvInstance& mpv,
                                                    const std::string& source, TranscribeJob& job,
                                                    ProgressReporter& reporter) {
    auto last_step = Clock::now();
    double duration = 0;
    bool has_audio = false;
    EngineErrors errors;
    // A cancel returns through plain fail instead, so the engine's lines reach the log only for
    // real failures.
    const auto failed = [&](const i18n::LocalizedText& text) {
        errors.log(source);
        return fail(i18n::localize(text));
    };
    // Each round handles at most one event and waits up to 0.2 seconds for it, so a cancel is
    // noticed soon even when the engine is silent. The normal path is file-loaded, which checks
    // the tracks and lifts the pause, then progress steps, then end-file with "eof".
    for (;;) {
        if (job.cancel.load())
            return fail(i18n::localize(i18n::msg::transcribe::cancelled));
        auto event = mpv::wait_event(mpv, 0.2);
        if (event) {
            if (const auto* line = std::get_if<mpv::event::Log>(&*event))
                errors.add(*line);
            else if (std::holds_alternative<mpv::event::Shutdown>(*event))
                return failed(i18n::msg::transcribe::extract_failed);
            else if (std::holds_alternative<mpv::event::FileLoaded>(*event)) {
                if (!has_audio_track(mpv))
                    return failed(i18n::msg::transcribe::no_audio);
                has_audio = true;
                // Encoding starts here. A player left paused would never reach the end of the
                // file, so a failed call ends the extraction at once.
                if (!mpv::set_property(mpv, "pause", false))
                    return failed(i18n::msg::transcribe::extract_failed);
            } else if (const auto* end = std::get_if<mpv::event::EndFile>(&*event)) {
                // The duration may still be 0 when a short file ends before the first progress
                // step; run_pipeline then works it out from the size of the WAV.
                if (end->reason == "eof")
                    return duration;
                // With video off, libmpv 0.35 ends a file without audio before "file-loaded",
                // with "nothing to play".
                if (!has_audio && end->error == kNothingToPlay)
                    return failed(i18n::msg::transcribe::no_audio);
                qlog::warn(kLogTarget, "extract {}: end-file {} {}", mpv::valid_utf8(source),
                           end->reason, end->error.value_or(""));
                // has_audio also records that the file was loaded: an error before that is
                // reported as a file that can't be opened, a later one as a failed extraction.
                return failed(has_audio ? i18n::msg::transcribe::extract_failed
                                        : i18n::msg::common::cant_open_file);
            }
        }
        const auto now = Clock::now();
        // Events can arrive in bursts and end the wait early, so the clock, not the number of
        // rounds, limits the property reads and reports to about four a second.
        if (now - last_step < 250ms)
            continue;
        last_step = now;
        // Asked for again at each step until it is positive, then kept.
        if (duration <= 0)
            duration = number_property(mpv, "duration");
        const double position = number_property(mpv, "time-pos");
        if (duration > 0) {
            // A position of 30 in a duration of 120 gives 0.25.
            const auto fraction = static_cast<float>(position / duration);
            reporter.report("extract", fraction,
                            fmt::format("{} {}%", i18n::localize(i18n::msg::transcribe::extracting),
                                        whole_percent(fraction)));
        }
    }
}

// The size of the WAV, 0 when it cannot be read.
std::uintmax_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

double seconds_since(Clock::time_point from, Clock::time_point to) {
    return Seconds(to - from).count();
}

// Runs the stages in order: provision, extract_audio, run_recognizer, save_srt. The first failure
// ends the run and its message becomes the result. The WAV and SRT paths belong to run_job, which
// removes both files whatever the outcome.
std::expected<fs::path, std::string> run_pipeline(const JobContext& context,
                                                  ProgressReporter& reporter,
                                                  const std::string& stem, const fs::path& wav,
                                                  const fs::path& srt) {
    const auto started = Clock::now();
    TranscribeJob& job = *context.job;
    if (auto ok = provision(context.data_dir, context.provision, job, reporter, *context.model);
        !ok)
        return fail(ok.error());
    if (job.cancel.load())
        return fail(i18n::localize(i18n::msg::transcribe::cancelled));
    // Looked up only now, because provisioning may have just installed it.
    auto recognizer = find_recognizer(context.data_dir);
    if (!recognizer)
        return fail(recognizer_missing_text());

    const auto extract_started = Clock::now();
    auto duration = extract_audio(context.source, wav, context.mpv_dirs, job, reporter);
    if (!duration)
        return fail(duration.error());
    const auto size = file_size_or_zero(wav);
    // A plain WAV header takes 44 bytes, so a file no larger than that holds no samples.
    if (size <= 44) {
        std::error_code ec;
        fs::remove(wav, ec);
        return fail(i18n::localize(i18n::msg::transcribe::extract_failed));
    }
    double seconds = *duration;
    // A WAV of 320,044 bytes gives 320,000 / 32,000 = 10 seconds.
    if (seconds <= 0)
        seconds = static_cast<double>(size - 44) / 32000.0;
    if (job.cancel.load())
        return fail(i18n::localize(i18n::msg::transcribe::cancelled));

    const auto recognition_started = Clock::now();
    reporter.report("transcribe", 0, i18n::localize(i18n::msg::transcribe::creating));
    RecognizerRun run;
    run.recognizer = *recognizer;
    run.data_dir = context.data_dir;
    run.model_file = std::string(context.model->file);
    // Only the last folder name is kept, under a relative "tmp": a WAV in "/data/tmp/a1" gives
    // "tmp/a1".
    run.work_dir = fs::path("tmp") / wav.parent_path().filename();
    run.stem = stem;
    run.lang = context.lang;
    run.translate = context.translate;
    run.duration = seconds;
    // The limit depends on the audio length, so the fallback for an unknown duration has to come
    // first.
    run.time_limit = recognizer_time_limit(seconds);
    auto detected = run_recognizer(run, job, reporter);
    if (!detected)
        return fail(detected.error());
    const auto recognition_ended = Clock::now();
    std::error_code ec;
    // A run that ends without an error but leaves no SRT file is still a failure.
    if (!fs::is_regular_file(srt, ec))
        return fail(i18n::localize(i18n::msg::transcribe::no_output));

    // The name can be settled only after the run: for "auto" with "fr" detected it carries "fr".
    const std::string lang = output_language(context.lang, context.translate, *detected);
    auto saved =
        save_srt(srt, output_candidates(context.source, lang, context.data_dir / "subtitles"));
    if (!saved)
        return fail(saved.error());
    qlog::info(kLogTarget,
               "transcribe {} ({:.1f}s audio, {}): setup {:.2f}s, extract {:.2f}s, "
               "whisper {:.2f}s -> {}",
               mpv::valid_utf8(context.source), seconds, context.model->id,
               seconds_since(started, extract_started),
               seconds_since(extract_started, recognition_started),
               seconds_since(recognition_started, recognition_ended),
               mpv::valid_utf8(saved->string()));
    return saved;
}

} // namespace

std::expected<double, std::string> extract_audio(const std::string& source, const fs::path& wav,
                                                 const std::vector<fs::path>& mpv_dirs,
                                                 TranscribeJob& job, ProgressReporter& reporter) {
    reporter.report("extract", 0, i18n::localize(i18n::msg::transcribe::extracting));
    auto api = mpv::find_mpv_library(mpv_dirs);
    if (!api)
        return fail(api.error());
    std::error_code ec;
    // A file from an earlier run must not be taken for the output of this one.
    fs::remove(wav, ec);
    std::expected<double, std::string> result = 0.0;
    {
        // The instance lives in its own block so that it is gone before a failed extraction's WAV
        // is removed; otherwise the engine could still be writing to it.
        auto instance = mpv::mpv_create_player(*api, extraction_options(wav));
        if (!instance) {
            fs::remove(wav, ec);
            return fail(instance.error());
        }
        (*instance)->api().request_log_messages((*instance)->handle(), "error");
        if (auto ok = mpv::command(**instance, {"loadfile", source, "replace"}); !ok)
            result = fail(ok.error());
        else
            result = drive_extraction(**instance, source, job, reporter);
        // Destroying the instance finishes the WAV file.
    }
    if (!result)
        fs::remove(wav, ec);
    return result;
}

// Finishes a job in a fixed order: work files removed, running slot cleared, final event sent.
// Whoever starts another job on receiving that event therefore finds this job gone from the slot.
void run_job(JobContext context) {
    diag::set_thread_name("quen-transcribe");
    // Starts as a failure, so there is a message to report even before the guarded block assigns a
    // result.
    std::expected<fs::path, std::string> result =
        fail(i18n::localize(i18n::msg::transcribe::panic));
    const bool finished = diag::panic_guard("AI subtitles", [&] {
        ProgressReporter reporter(context.emit, context.number);
        auto folder = work_folder(*context.work, context.data_dir);
        if (!folder) {
            result = fail(folder.error());
            return;
        }
        // The process id keeps instances apart and the number keeps jobs apart: job 7 of process
        // 4321 uses "job-4321-7".
        const std::string stem = fmt::format("job-{}-{}", ::getpid(), context.number);
        const fs::path wav = *folder / (stem + ".wav");
        const fs::path srt = *folder / (stem + ".srt");
        result = run_pipeline(context, reporter, stem, wav, srt);
        std::error_code ec;
        // Both files go after success and failure alike; the subtitles have been copied to their
        // target by then.
        fs::remove(wav, ec);
        fs::remove(srt, ec);
    });
    if (!finished)
        result = fail(i18n::localize(i18n::msg::transcribe::panic));
    {
        std::lock_guard lock(context.running->lock);
        // The slot is cleared only if it still holds this job, so a newer one is left alone.
        if (context.running->job && context.running->job->number == context.number)
            context.running->job.reset();
    }
    TranscribeProgress final_event;
    final_event.job = context.number;
    if (result) {
        final_event.stage = "done";
        final_event.progress = 1.0f;
        final_event.message = i18n::localize(i18n::msg::transcribe::created);
        // File names on Linux may hold bytes that are not UTF-8, so the path is converted before
        // it enters the event.
        final_event.path = mpv::valid_utf8(result->string());
    } else if (context.job->cancel.load()) {
        // The flag decides, not the message, so whatever error ended a cancelled job is shown as a
        // cancel. Success is tested first: subtitles already saved count as done even if the
        // cancel came late.
        final_event.stage = "error";
        final_event.message = i18n::localize(i18n::msg::transcribe::cancelled);
        final_event.cancelled = true;
    } else {
        qlog::warn(kLogTarget, "transcribe job {} failed: {}", context.number, result.error());
        final_event.stage = "error";
        final_event.message = result.error();
    }
    if (context.emit)
        context.emit(progress_payload(final_event));
}

} // namespace transcribe
