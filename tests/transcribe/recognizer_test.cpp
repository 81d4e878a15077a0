// One whisper-cli run against the fake recognizer: command line, output lines, progress,
// the detected language, failures and cancel.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <sys/wait.h>

#include "base/log.hpp"
#include "fixture.hpp"
#include "transcribe/recognizer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::TempDir;
using transcribe::RecognizerRun;

TEST(RecognizerLines, ProgressLines) {
    using transcribe::progress_of_line;
    // The whole-number percentage is divided by 100 and capped at 1, so 150% reads as 1.0. Text
    // before "progress" and spaces around the number do not matter.
    EXPECT_EQ(progress_of_line("whisper: progress =  42%"), 0.42f);
    EXPECT_EQ(progress_of_line("progress = 150%"), 1.0f);
    EXPECT_EQ(progress_of_line("progress = 0 %"), 0.0f);
    // A fraction, a missing percent sign, missing digits or a missing equals sign each give no
    // value rather than 0, so a damaged line cannot pass for a real 0%.
    EXPECT_EQ(progress_of_line("progress = 5.5%"), std::nullopt);
    EXPECT_EQ(progress_of_line("progress = 7"), std::nullopt);
    EXPECT_EQ(progress_of_line("progress = %"), std::nullopt);
    EXPECT_EQ(progress_of_line("progress 50%"), std::nullopt);
}

TEST(RecognizerLines, CueLines) {
    using transcribe::cue_progress;
    // The cue's end time counts, not its start: 50 s of 100 s is 0.5, scaled by 0.99.
    EXPECT_FLOAT_EQ(*cue_progress("[00:00:30.000 --> 00:00:50.000]  hi", 100), 0.99f * 0.5f);
    // The cap comes after the scaling: 120 s of 100 s gives 0.99 * 1.2 = 1.188, cut to 1. Capping
    // first would give 0.99.
    EXPECT_EQ(cue_progress("  [00:00:00.000 --> 00:02:00.000]", 100), 1.0f);
    EXPECT_EQ(cue_progress("[00:00:00.000 --> 00:01:02:03]", 100), std::nullopt);
    EXPECT_EQ(cue_progress("[00:00:00.000 00:01:02]", 100), std::nullopt);
    // "nan" must be refused as a time field, because a NaN would slip through later range
    // comparisons.
    EXPECT_EQ(cue_progress("[00:00:00.000 --> 00:nan:02]", 100), std::nullopt);
    // A zero duration leaves nothing to divide by, so there is no progress value.
    EXPECT_EQ(cue_progress("[00:00:00.000 --> 00:00:02]", 0), std::nullopt);
    EXPECT_EQ(cue_progress("x [00:00:00.000 --> 00:00:02]", 100), std::nullopt);
}

TEST(RecognizerLines, CleanLines) {
    EXPECT_EQ(transcribe::clean_line("abc \r"), "abc");
    // A lone 0xE9 byte is not valid UTF-8. It becomes U+FFFD, the bytes EF BF BD, and the
    // character after it survives.
    EXPECT_EQ(transcribe::clean_line("caf\xe9!"), "caf\xef\xbf\xbd!");
    EXPECT_EQ(transcribe::clean_line(""), "");
}

TEST(RecognizerCommandLine, ArgumentsAndThreads) {
    // Zero gives 4 and not the lower bound. The other counts are held between 2 and 8: 1 rises to
    // 2, 5 stays and 16 drops to 8.
    EXPECT_EQ(transcribe::thread_count(0), 4u);
    EXPECT_EQ(transcribe::thread_count(1), 2u);
    EXPECT_EQ(transcribe::thread_count(5), 5u);
    EXPECT_EQ(transcribe::thread_count(16), 8u);
    RecognizerRun run;
    // The space and the Korean letters must not show up in the expected arguments, which are all
    // relative paths.
    run.data_dir = "/home/a b/데이터";
    run.model_file = "ggml-small.bin";
    run.work_dir = "tmp/42";
    run.stem = "job-42-1";
    run.lang = "auto";
    // The WAV and the subtitle output share one base, work_dir plus stem. The WAV gets its
    // extension here, while the -of path carries none.
    const std::vector<std::string> plain{"-m",
                                         "models/ggml-small.bin",
                                         "-f",
                                         "tmp/42/job-42-1.wav",
                                         "-l",
                                         "auto",
                                         "-t",
                                         "3",
                                         "-osrt",
                                         "-of",
                                         "tmp/42/job-42-1",
                                         "-pp"};
    EXPECT_EQ(transcribe::recognizer_arguments(run, 3), plain);
    // The translate flag goes last and leaves the other arguments as they are.
    run.translate = true;
    auto with_tr = plain;
    with_tr.push_back("-tr");
    EXPECT_EQ(transcribe::recognizer_arguments(run, 3), with_tr);
}

TEST(RecognizerCommandLine, TimeLimitFromTheDuration) {
    using std::chrono::milliseconds;
    // The limit is 300 s plus ten times the duration: 100 s of audio gives 300 + 1000 = 1300 s,
    // and half a second gives 305 s.
    EXPECT_EQ(transcribe::recognizer_time_limit(100), milliseconds(1'300'000));
    EXPECT_EQ(transcribe::recognizer_time_limit(0.5), milliseconds(305'000));
    EXPECT_EQ(transcribe::recognizer_time_limit(0), milliseconds(300'000));
    // NaN falls back to the 300 s base, since converting a NaN to an integer count is undefined.
    EXPECT_EQ(transcribe::recognizer_time_limit(std::nan("")), milliseconds(300'000));
}

// A data directory laid out for one run: the model, the work WAV, the fake recognizer.
class RecognizerRunTest : public ::testing::Test {
  protected:
    // The paths have to agree with each other: work_dir is relative to the whisper folder under
    // data_dir, and the WAV must be named after the stem, because the command line is built from
    // those two fields.
    void SetUp() override {
        fixture::place_model(dir.path(), transcribe::MODELS[0]);
        const fs::path work = dir / "whisper/tmp/77";
        fs::create_directories(work);
        fs::copy_file(fixture::wav16k(), work / "job-77-1.wav");
        run.recognizer = {fixture::install_fake(dir / "bin/whisper-cli"), false};
        run.data_dir = dir.path();
        run.model_file = "ggml-base.bin";
        run.work_dir = "tmp/77";
        run.stem = "job-77-1";
        run.lang = "auto";
        run.duration = 1.0;
    }
    // The mode and the log path reach the fake through the environment its process inherits, so
    // both guards must live until run_recognizer returns. The outer expected carries the failure
    // text, the inner optional the detected language.
    std::expected<std::optional<std::string>, std::string> go(const std::string& mode) {
        fixture::ScopedEnv m("FAKE_WHISPER_MODE", mode);
        fixture::ScopedEnv l("FAKE_WHISPER_LOG", (dir / "fake.json").string());
        return transcribe::run_recognizer(run, job, reporter);
    }
    nlohmann::json fake_log() { return nlohmann::json::parse(fixture::read(dir / "fake.json")); }
    // The child is gone and reaped: no zombie is left.
    void expect_reaped() {
        // waitpid with WNOHANG returns 0 for a child still running and the pid for a zombie. Only
        // a child already reaped gives -1 with ECHILD.
        const pid_t pid = fake_log()["pid"].get<pid_t>();
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    }
    // Keeps the order in which the events were emitted, which the check for falling progress
    // relies on.
    std::vector<float> progress_seen() {
        std::vector<float> out;
        for (const auto& e : events.all())
            if (e["stage"] == "transcribe")
                out.push_back(e["progress"].get<float>());
        return out;
    }

    TempDir dir;
    RecognizerRun run;
    transcribe::TranscribeJob job;
    fixture::Events events;
    // Must stay below events: members are initialised in declaration order, and the reporter is
    // built from the emitter of events.
    transcribe::ProgressReporter reporter{events.emitter(), 1};
};

TEST_F(RecognizerRunTest, SucceedsWithTheDetectedLanguage) {
    auto result = go("ok");
    ASSERT_TRUE(result) << result.error();
    // This compares the optional itself, so a missing language fails the check instead of being
    // dereferenced.
    EXPECT_EQ(*result, "en");
    EXPECT_TRUE(fs::exists(dir / "whisper/tmp/77/job-77-1.srt"));
    auto log = fake_log();
    // The child runs inside the whisper folder, which is what makes the relative model and work
    // paths resolve.
    EXPECT_EQ(log["cwd"], (dir / "whisper").string());
    // Twelve is the argument list without the translate flag.
    EXPECT_EQ(log["args"].size(), 12u);
    auto seen = progress_seen();
    ASSERT_FALSE(seen.empty());
    // Lines that arrive after the exit was seen only count for the language, so how far the
    // progress got depends on the race; it never falls and never passes 1.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "progress never falls";
    EXPECT_LE(seen.back(), 1.0f);
    // The job must not hold on to a process that has already been reaped.
    EXPECT_FALSE(job.child.has_value());
    expect_reaped();
}

TEST_F(RecognizerRunTest, LineEndsEncodingAndLateLanguage) {
    run.translate = true;
    // The three runs share one job and one reporter, so a finished run must leave the job fit for
    // another.
    auto crlf = go("crlf");
    ASSERT_TRUE(crlf) << crlf.error();
    EXPECT_EQ(*crlf, "en");
    EXPECT_EQ(fake_log()["args"].back(), "-tr");
    auto bad = go("badutf8");
    ASSERT_TRUE(bad) << bad.error();
    auto late = go("late-lang");
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(*late, "fr") << "the drain still reads the language line";
}

TEST_F(RecognizerRunTest, NonZeroExitFails) {
    // The exit code is not part of the error text the caller gets.
    auto result = go("fail3");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn't create subtitles");
    expect_reaped();
}

TEST_F(RecognizerRunTest, SpawnFailure) {
    // No fake starts here, so there is no log to read a pid from and go() is not needed.
    run.recognizer.program = dir / "no-such-program";
    auto result = transcribe::run_recognizer(run, job, reporter);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn't run the speech recognizer");
}

TEST_F(RecognizerRunTest, CancelBeforeTheChildIsStored) {
    // Only the flag is set and cancel_job is never called, so no one else signals the child. The
    // run must notice the flag by itself, or the hanging fake would keep it busy.
    job.cancel = true;
    const auto started = std::chrono::steady_clock::now();
    auto result = go("hang");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(job.child.has_value());
}

TEST_F(RecognizerRunTest, ExitZeroAfterCancelIsCancelled) {
    job.cancel = true;
    // The cancel flag outranks the exit status: a clean exit after a cancel is still no success.
    auto result = go("ignore-term-exit0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cancelled");
}

TEST_F(RecognizerRunTest, IgnoredTermIsFollowedByKill) {
    std::chrono::steady_clock::time_point cancelled_at;
    // go() blocks this thread until the run ends, so the cancel has to come from another one.
    std::thread canceller([&] {
        // The fake ignores SIGTERM before it reports its first progress.
        ASSERT_TRUE(events.wait_stage("transcribe", 120s));
        // Stamped before the cancel, so the measured time covers the whole wait between the two
        // signals.
        cancelled_at = std::chrono::steady_clock::now();
        transcribe::cancel_job(job);
    });
    auto result = go("ignore-term");
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cancelled");
    EXPECT_GE(took, 2s) << "SIGKILL only two seconds after the SIGTERM";
    EXPECT_LT(took, 60s);
    expect_reaped();
}

// A recognizer that never ends is stopped at its time limit (by SIGKILL when it ignores the
// SIGTERM) and the run fails with the page's text and a warning in the log.
TEST_F(RecognizerRunTest, HungRecognizerEndsAtItsTimeLimit) {
    struct Case {
        // "hang" ends on the SIGTERM at the 8 s limit. "ignore-term" needs the SIGKILL two seconds
        // later, hence 8 + 2 = 10 s.
        const char* mode;
        std::chrono::seconds at_least;
    };
    // The limit leaves the fake time to start and set its signal handling on a loaded machine.
    for (const Case c : {Case{"hang", 8s}, Case{"ignore-term", 10s}}) {
        SCOPED_TRACE(c.mode);
        const fs::path log = dir / (std::string(c.mode) + ".log");
        ASSERT_TRUE(qlog::configure({log, false}));
        // Replaces the limit derived from the duration, which would be 310 s for this one-second
        // file.
        run.time_limit = 8s;
        const auto started = std::chrono::steady_clock::now();
        auto result = go(c.mode);
        const auto took = std::chrono::steady_clock::now() - started;
        // Comes before the first ASSERT, which would leave the test early and skip it.
        qlog::reset();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Couldn't create subtitles");
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, 60s);
        // The job is used again for the second case, where a flag left set would turn the result
        // into "Cancelled".
        EXPECT_FALSE(job.cancel.load()) << "a time limit is no cancel";
        expect_reaped();
        const std::string lines = fixture::read(log);
        EXPECT_NE(lines.find("[WARN] whisper-cli still running after 8 s; stopping it"),
                  std::string::npos)
            << lines;
        // The match stops before the signal number, which differs between the two cases.
        EXPECT_NE(lines.find("[WARN] whisper-cli failed (signal "), std::string::npos) << lines;
    }
}

} // namespace
