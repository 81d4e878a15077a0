// Speech-to-text: a job's own cost (extraction, process start, output; the recognizer answers
// at once) on 10 minutes of generated audio beside ffmpeg's extraction of the same file (goal:
// within 1.5x); cancel to the final event during extraction (goal: 0.3 s) and with a recognizer
// that ignores SIGTERM (goal: 2.5 s); hashing 466 MiB beside sha256sum (goal: at least 80% of
// its rate). Printed, never asserted.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "i18n/i18n.hpp"
#include "transcribe/transcribe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kQuickCli = R"(#!/bin/sh
# Answers at once: the SRT named by -of, one progress line.
echo "progress = 100%" >&2
printf '1\n00:00:00,000 --> 00:00:01,000\nhi\n\n' > "${11}.srt"
)";
// The progress line is written only after SIGTERM is ignored, so whoever has seen progress knows
// that the signal no longer ends the script. The loop has no end of its own. The text starts right
// after the opening bracket because #! must be the first two bytes of the file.
constexpr std::string_view kStubbornCli = R"(#!/usr/bin/env python3
import signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
sys.stderr.write("progress = 10%\n")
sys.stderr.flush()
while True:
    time.sleep(1)
)";

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Sorts its own copy, so the caller's order stays. v must not be empty; with an even count the
// upper of the two middle values is taken.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void write_file(const fs::path& p, std::string_view bytes, bool executable = false) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes here, before the file is made executable. Linux refuses to run a
    // file that is still open for writing.
    std::ofstream(p, std::ios::binary) << bytes;
    if (executable)
        fs::permissions(p, fs::perms::owner_all);
}

// The time includes the shell that std::system starts. A failure is printed and the elapsed time
// is returned all the same.
double run_command(const std::string& cmd) {
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0)
        fmt::print(stderr, "failed: {}\n", cmd);
    return seconds(Clock::now() - t0);
}

// One job's events; the time of the first event of a stage and of the final one.
struct Job {
    std::mutex lock; // guards the fields below
    std::condition_variable cv;
    std::optional<Clock::time_point> first_extract, first_transcribe_progress, final_at;
    std::string final_stage;

    // The returned function points to this Job, so the Job must outlive the events. Events may
    // come from another thread, hence the lock.
    transcribe::Emit emitter() {
        return [this](const nlohmann::ordered_json& e) {
            std::lock_guard g(lock);
            const auto now = Clock::now();
            const std::string stage = e["stage"];
            if (stage == "extract" && !first_extract)
                first_extract = now;
            // Progress of zero does not count: cancel_stubborn needs a sign that the script itself
            // is running.
            if (stage == "transcribe" && e["progress"].get<double>() > 0 &&
                !first_transcribe_progress)
                first_transcribe_progress = now;
            // Only the first final event is kept, so a later one cannot move the measured time.
            if ((stage == "done" || stage == "error") && !final_at) {
                final_at = now;
                final_stage = stage;
            }
            cv.notify_all();
        };
    }
    // The predicate runs with the lock held, so it may read the fields directly but must not lock
    // again. The wait lasts 600 s at most.
    template <class P> void wait(P ready) {
        std::unique_lock g(lock);
        cv.wait_for(g, 600s, [&] { return ready(); });
    }
};

struct Setup {
    // root has to stay ahead of audio, which is built from it. The process id keeps runs at the
    // same time apart.
    fs::path root = fs::temp_directory_path() / fmt::format("quen-bench-stt-{}", ::getpid());
    fs::path audio = root / "talk.m4a";
    std::shared_ptr<transcribe::TranscribeState> state;

    Setup() {
        fs::create_directories(root);
        run_command(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=600 -c:a "
                                "aac -b:a 96k '{}'",
                                audio.string()));
        const fs::path model = transcribe::model_path(root / "data", "ggml-base.bin");
        fs::create_directories(model.parent_path());
        std::ofstream(model).flush();
        // Gives the file the listed size of the model without writing its data; the scripts never
        // read it.
        fs::resize_file(model, transcribe::MODELS[0].size);
        write_file(root / "quick-cli", kQuickCli, true);
        write_file(root / "stubborn-cli", kStubbornCli, true);
        state = transcribe::make_state(root / "data", {});
    }
    ~Setup() {
        // With an error code remove_all reports failure instead of throwing, and an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void use_cli(const char* name) { ::setenv("QUEN_WHISPER_CLI", (root / name).c_str(), 1); }
};

void job_cost(Setup& s) {
    s.use_cli("quick-cli");
    std::vector<double> ours, theirs;
    for (int i = 0; i < 3; ++i) {
        Job job;
        const auto t0 = Clock::now();
        auto id =
            transcribe::start_job(*s.state, job.emitter(), s.audio.string(), "ko", false, "base");
        if (!id) {
            fmt::print("job: {}\n", id.error());
            return;
        }
        job.wait([&] { return job.final_at.has_value(); });
        if (job.final_stage != "done")
            fmt::print("job {} ended in {}\n", *id, job.final_stage);
        // Uses the time stamped when the event arrived, so the delay in waking this thread is not
        // counted.
        ours.push_back(seconds(*job.final_at - t0));
        // ffmpeg runs right after each job, so both sides meet much the same load and cache. -y
        // lets it overwrite the previous round's file.
        theirs.push_back(run_command(
            fmt::format("ffmpeg -nostdin -v error -y -i '{}' -ar 16000 -ac 1 -c:a pcm_s16le '{}'",
                        s.audio.string(), (s.root / "ffmpeg.wav").string())));
    }
    const double a = median(ours), b = median(theirs);
    fmt::print("job on 10 min of audio: {:.3f} s; ffmpeg extraction: {:.3f} s; ratio {:.2f} "
               "(goal <= 1.5)\n",
               a, b, a / b);
}

void cancel_during_extraction(Setup& s) {
    s.use_cli("quick-cli");
    std::vector<double> took;
    for (int i = 0; i < 3; ++i) {
        Job job;
        auto id =
            transcribe::start_job(*s.state, job.emitter(), s.audio.string(), "ko", false, "base");
        job.wait([&] { return job.first_extract.has_value(); });
        // Lets the extraction get well under way before the cancel. The clock starts after this
        // pause, so the 300 ms are not in the result.
        std::this_thread::sleep_for(300ms);
        const auto t0 = Clock::now();
        transcribe::cancel(*s.state, *id);
        job.wait([&] { return job.final_at.has_value(); });
        took.push_back(seconds(*job.final_at - t0));
    }
    fmt::print("cancel to final event during extraction: {:.3f} s median (goal <= 0.3)\n",
               median(took));
}

void cancel_stubborn(Setup& s) {
    s.use_cli("stubborn-cli");
    Job job;
    auto id = transcribe::start_job(*s.state, job.emitter(), s.audio.string(), "ko", false, "base");
    // Cancelling any earlier could reach the script before it ignores SIGTERM, and then it would
    // simply end.
    job.wait([&] { return job.first_transcribe_progress.has_value(); });
    const auto t0 = Clock::now();
    transcribe::cancel(*s.state, *id);
    job.wait([&] { return job.final_at.has_value(); });
    fmt::print("cancel to final event, SIGTERM ignored: {:.3f} s (goal <= 2.5)\n",
               seconds(*job.final_at - t0));
}

void hashing(Setup& s) {
    const fs::path file = s.root / "model.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        // The product is shifted first and the cast then keeps the low eight bits: i = 1 gives
        // 0xBB. This fills the block with varied bytes, and the file repeats it 466 times.
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 2654435761u >> 13);
        for (int i = 0; i < 466; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const double mib = 466;
    run_command(fmt::format("cat '{}' > /dev/null", file.string())); // warm the page cache
    std::vector<double> ours, theirs;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        auto digest = transcribe::sha256_file(file);
        ours.push_back(seconds(Clock::now() - t0));
        if (!digest)
            fmt::print("hash failed\n");
        theirs.push_back(run_command(fmt::format("sha256sum '{}' > /dev/null", file.string())));
    }
    // These are rates, so higher is better and ours goes on top: medians of 0.5 s and 0.4 s give
    // 932 and 1165 MiB/s, which is 80%.
    const double a = mib / median(ours), b = mib / median(theirs);
    fmt::print("SHA-256 of 466 MiB: {:.0f} MiB/s; sha256sum: {:.0f} MiB/s; {:.0f}% of its rate "
               "(goal >= 80%)\n",
               a, b, 100 * a / b);
}

} // namespace

int main() {
    i18n::ui_language = 1;
    // Made once, because encoding the audio takes time. Each job measurement picks its own script,
    // so none relies on the choice of the one before.
    Setup s;
    job_cost(s);
    cancel_during_extraction(s);
    cancel_stubborn(s);
    hashing(s);
}
