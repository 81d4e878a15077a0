// The job frame: start checks, numbering, the busy slot, cancel, progress events and status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "transcribe/recognizer.hpp"
#include "transcribe/transcribe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::TempDir;
using transcribe::TranscribeState;

std::shared_ptr<TranscribeState> state_in(const TempDir& dir) {
    return transcribe::make_state(dir.path(), {});
}

TEST(TranscribeStart, ChecksInOrder) {
    TempDir dir;
    auto state = state_in(dir);
    struct Case {
        std::string path, lang, model, error;
    };
    const std::vector<Case> cases = {
        {"/v/a.mkv", "ko", "Small", "Unknown model"},
        {"/v/a.mkv", "ko", "", "Unknown model"},
        {"   ", "EN", "huge", "Unknown model"}, // model before source before language
        {"   ", "EN", "base", "Subtitles can't be created for this address"},
        {"://x", "ko", "base", "Subtitles can't be created for this address"},
        {"rtsp://h/a", "ko", "base", "Subtitles can't be created for this address"},
        {"ftp://h/a", "ko", "base", "Subtitles can't be created for this address"},
        {"/v/a.mkv", "EN", "base", "Unsupported language"},
        {"/v/a.mkv", "", "base", "Unsupported language"},
        {"HTTPS://h/a.mp4", "xx", "base", "Unsupported language"},
        {"file:///v/a.mkv", "auto ", "base", "Unsupported language"},
    };
    for (const auto& c : cases) {
        auto r = transcribe::start_job(*state, {}, c.path, c.lang, false, c.model);
        ASSERT_FALSE(r) << c.path << " " << c.lang << " " << c.model;
        EXPECT_EQ(r.error(), c.error) << c.path << " " << c.lang << " " << c.model;
    }
    EXPECT_EQ(state->next_job.load(), 0u) << "refused starts take no number";
}

TEST(TranscribeStart, NumbersJobsAndRefusesWhileBusy) {
    TempDir dir;
    auto state = state_in(dir);
    // No recognizer can be found: each job fails at once, with no request.
    fixture::ScopedEnv cli("QUEN_WHISPER_CLI", (dir / "missing-cli").string());
    fixture::Events first;
    auto one = transcribe::start_job(*state, first.emitter(), "/v/a.mkv", "auto", false, "base");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, 1u);
    auto final_event = first.wait_final();
    EXPECT_EQ(final_event["stage"], "error");
    EXPECT_EQ(final_event["message"], "Speech recognizer not found");
    EXPECT_FALSE(final_event.contains("path"));
    EXPECT_FALSE(final_event.contains("cancelled"));
    EXPECT_FALSE(transcribe::cancel(*state, 1)) << "after the final event";

    // A slot held by a job refuses the next start and keeps the counter.
    {
        std::lock_guard lock(state->running->lock);
        state->running->job =
            transcribe::RunningJob{std::make_shared<transcribe::TranscribeJob>(), 7};
    }
    auto busy = transcribe::start_job(*state, {}, "/v/a.mkv", "ko", false, "small");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Subtitles are already being created");
    EXPECT_EQ(transcribe::status(*state)["busy"], 7);
    EXPECT_TRUE(transcribe::cancel(*state, 7));
    EXPECT_TRUE(transcribe::cancel(*state, 7)) << "a second cancel repeats the request";
    EXPECT_FALSE(transcribe::cancel(*state, 8));
    EXPECT_TRUE(state->running->job->job->cancel.load());
    state->running->job.reset();

    fixture::Events second;
    auto two =
        transcribe::start_job(*state, second.emitter(), "C:\\Videos\\a.mkv", "en", true, "small");
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, 2u);
    second.wait_final();
}

TEST(TranscribeProgressEvents, ThrottleByStageAndPercent) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<nlohmann::ordered_json> sent;
    transcribe::ProgressReporter reporter([&](const auto& p) { sent.push_back(p); }, 5,
                                          [&] { return now; });
    reporter.report("download", 0.5f, "a");
    now += 100ms;
    reporter.report("download", 0.505f, "b"); // same percent within 150 ms: dropped
    now += 100ms;
    reporter.report("download", 0.509f, "c"); // 200 ms after the first: sent
    now += 10ms;
    reporter.report("extract", 0.509f, "d"); // another stage: sent
    reporter.report("extract", 1.4f, "e");   // 100 percent: sent, as 1
    reporter.report("extract", std::numeric_limits<float>::quiet_NaN(), "f"); // percent 0
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1]["message"], "c");
    EXPECT_EQ(sent[3]["progress"], 1.0);
    EXPECT_EQ(sent[4]["progress"], 0.0);
    EXPECT_EQ(sent[0].dump(), R"({"jobId":5,"stage":"download","progress":0.5,"message":"a"})");
    EXPECT_EQ(sent[2].dump(), R"({"jobId":5,"stage":"extract","progress":0.509,"message":"d"})");
}

TEST(TranscribeProgressEvents, FinalPayloads) {
    using transcribe::progress_payload;
    EXPECT_EQ(
        progress_payload({3, "done", 1.0f, "AI subtitles created", "/v/a.en.quen.srt", false})
            .dump(),
        R"({"jobId":3,"stage":"done","progress":1.0,"message":"AI subtitles created","path":"/v/a.en.quen.srt"})");
    EXPECT_EQ(
        progress_payload({3, "error", 0.0f, "Cancelled", std::nullopt, true}).dump(),
        R"({"jobId":3,"stage":"error","progress":0.0,"message":"Cancelled","cancelled":true})");
    EXPECT_EQ(transcribe::whole_percent(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(transcribe::whole_percent(1e300), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(transcribe::whole_percent(0.429), 42);
}

TEST(TranscribeProgressEvents, ShowTheWholePercentTheRecognizerPrinted) {
    std::vector<nlohmann::ordered_json> sent;
    transcribe::ProgressReporter reporter([&](const auto& p) { sent.push_back(p); }, 1);
    // Each of these is a 32-bit fraction just below the percent it was made from.
    for (const int percent : {29, 42, 53, 57, 59}) {
        const auto line = fmt::format("whisper_full: progress = {}%", percent);
        auto fraction = transcribe::progress_of_line(line);
        ASSERT_TRUE(fraction) << line;
        transcribe::report_transcribe_progress(reporter, *fraction);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()["message"], fmt::format("Creating subtitles {}%", percent));
    }
    EXPECT_EQ(transcribe::whole_percent(0.495f), 49) << "a half percent is still cut";
    EXPECT_EQ(transcribe::whole_percent(0.999), 99);
}

TEST(TranscribeProgressEvents, DetectedLanguage) {
    using transcribe::detected_language;
    EXPECT_EQ(detected_language("whisper: auto-detected language: en (p = 0.97)"), "en");
    EXPECT_EQ(detected_language("auto-detected language:zh"), "zh");
    EXPECT_EQ(detected_language("auto-detected language: Ko"), "Ko");
    EXPECT_EQ(detected_language("auto-detected language:   "), std::nullopt);
    EXPECT_EQ(detected_language("auto-detected language: abcdefghi"), std::nullopt);
    EXPECT_EQ(detected_language("auto-detected language: abcdefgh"), "abcdefgh");
    EXPECT_EQ(detected_language("language: en"), std::nullopt);
}

TEST(TranscribeStatus, ReportsRecognizerModelsAndBusy) {
    TempDir dir;
    auto state = state_in(dir);
    fixture::ScopedEnv cli("QUEN_WHISPER_CLI", (dir / "whisper-cli").string());
    auto fresh = transcribe::status(*state);
    EXPECT_EQ(
        fresh.dump(),
        R"({"whisperReady":false,"whisperSizeMB":0,"models":[{"id":"base","label":"빠르게","sizeMB":142,"downloaded":false},{"id":"small","label":"정확하게","sizeMB":466,"downloaded":false}],"busy":null})")
        << "no package is pinned here: nothing can be downloaded";
    state->provision.packages.push_back({"v1.7.4", "whisper-bin-x64.zip", 9'000'000, "00"});
    EXPECT_EQ(transcribe::status(*state)["whisperSizeMB"], 9);
    state->provision.packages.clear();

    fixture::install_fake(dir / "whisper-cli");
    fixture::place_model(dir.path(), transcribe::MODELS[1]); // any content, the published size
    fixture::write(transcribe::model_path(dir.path(), "ggml-base.bin.part"), "partial");
    fixture::write(transcribe::model_path(dir.path(), "ggml-base.bin"), "one byte short");
    auto now = transcribe::status(*state);
    EXPECT_EQ(now["whisperReady"], true);
    EXPECT_EQ(now["models"][0]["downloaded"], false);
    EXPECT_EQ(now["models"][1]["downloaded"], true);

    fs::permissions(dir / "whisper-cli", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(transcribe::status(*state)["whisperReady"], false) << "not executable";
}

TEST(TranscribeStatus, InstalledPackageNeedsItsLibraries) {
    TempDir dir;
    fixture::ScopedEnv path("PATH", "/nonexistent");
    ::unsetenv("QUEN_WHISPER_CLI");
    const fs::path bin = dir / "whisper/bin";
    fixture::install_fake(bin / "whisper-cli");
    EXPECT_FALSE(transcribe::whisper_ready(dir.path()));
    fixture::write(bin / "libwhisper.so.1", "");
    EXPECT_FALSE(transcribe::whisper_ready(dir.path()));
    fs::create_directories(bin / "libggml.so");
    EXPECT_FALSE(transcribe::whisper_ready(dir.path())) << "a folder is no library";
    fixture::write(bin / "libggml-base.so", "");
    auto found = transcribe::find_recognizer(dir.path());
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->package);
    EXPECT_EQ(found->program, bin / "whisper-cli");
}

TEST(TranscribeWorkFolder, StartUpCleanSparesLockedFolders) {
    TempDir dir;
    const fs::path root = dir / "whisper/tmp";
    fs::create_directories(root / "111");
    fixture::write(root / "111/job-111-1.wav", "x");
    fs::create_directories(root / "222");
    fixture::write(root / "222/job-222-1.wav", "x");
    fixture::write(root / "loose.srt", "x");
    fd::Unique held(::open((root / "222").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    transcribe::clean_work_root(dir.path());
    EXPECT_FALSE(fs::exists(root / "111"));
    EXPECT_FALSE(fs::exists(root / "loose.srt"));
    EXPECT_TRUE(fs::exists(root / "222/job-222-1.wav")) << "a running instance's files stay";

    transcribe::WorkFolder work;
    auto mine = transcribe::work_folder(work, dir.path());
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_EQ(*mine, root / std::to_string(::getpid()));
    EXPECT_EQ(fs::status(*mine).permissions() & fs::perms::all, fs::perms::owner_all);
    transcribe::clean_work_root(dir.path());
    EXPECT_TRUE(fs::exists(*mine)) << "ours is held for the life of the process";
}

TEST(TranscribeWorkFolder, UncreatableFolderEndsTheJobAtOnce) {
    TempDir dir;
    fixture::write(dir / "whisper", "a file where the folder should be");
    auto state = state_in(dir);
    fixture::Events events;
    ASSERT_TRUE(transcribe::start_job(*state, events.emitter(), "/v/a.mkv", "ko", false, "base"));
    auto final_event = events.wait_final();
    EXPECT_TRUE(
        final_event["message"].get<std::string>().starts_with("Can't create a temporary folder: "))
        << final_event.dump();
    EXPECT_EQ(events.all().size(), 1u) << "nothing was reported before";
}

} // namespace
