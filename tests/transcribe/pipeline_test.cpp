// Audio extraction with a private libmpv instance on generated media, and whole jobs with the
// fake recognizer: events to the end, the saved file, the work folder left empty.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "support/http_server.hpp"
#include "transcribe/transcribe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::TempDir;

// One extraction with its own folder, cancel flag and event list. The order of the members
// matters: reporter is built from events and wav from dir, so both must come after them.
struct Extraction {
    TempDir dir;
    transcribe::TranscribeJob job;
    fixture::Events events;
    transcribe::ProgressReporter reporter{events.emitter(), 1};
    fs::path wav = dir / "out.wav";

    std::expected<double, std::string> run(const std::string& source) {
        return transcribe::extract_audio(source, wav, {}, job, reporter);
    }
};

// The WAV header's format fields: 16 kHz, one channel, 16 bits.
void expect_speech_wav(const fs::path& wav) {
    const std::string bytes = fixture::read(wav);
    // This guards the reads below, since operator[] does not check its index. A failed ASSERT
    // returns from this helper only; the calling test goes on.
    ASSERT_GT(bytes.size(), 44u);
    auto u16 = [&](std::size_t at) {
        // The low byte comes first. The step through unsigned char keeps a byte of 0x80 or more
        // from being extended with its sign.
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    // Two halves, low one first: the bytes 80 3E 00 00 give 0x3E80 = 16000.
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(u16(22), 1u);
    EXPECT_EQ(u32(24), 16000u);
    EXPECT_EQ(u16(34), 16u);
}

TEST(TranscribeExtract, WritesSpeechAudio) {
    Extraction x;
    auto duration = x.run(fixture::tone_mp4(3).string());
    ASSERT_TRUE(duration) << duration.error();
    expect_speech_wav(x.wav);
    const auto size = fs::file_size(x.wav);
    // 16000 samples of 2 bytes make 32000 bytes a second, so three seconds are 96000 bytes after
    // the 44-byte header. The tolerance is 9600 bytes either way.
    EXPECT_NEAR(static_cast<double>(size - 44) / 32000.0, 3.0, 0.3);
    auto all = x.events.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0]["message"], "Extracting audio");
}

TEST(TranscribeExtract, FailuresRemoveTheWav) {
    struct Case {
        std::string source, error;
    };
    TempDir media;
    // The file exists but holds one repeated byte, so it has no container to open. It must give
    // the same text as a missing file.
    fixture::write(media / "noise.mp4", std::string(4096, '\x5a'));
    const std::vector<Case> cases = {
        {fixture::silent_video().string(), "This file has no audio"},
        {(media / "missing.mkv").string(), "Can't open the file"},
        {(media / "noise.mp4").string(), "Can't open the file"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so a WAV left by one cannot be taken for another's.
        Extraction x;
        auto r = x.run(c.source);
        ASSERT_FALSE(r) << c.source;
        EXPECT_EQ(r.error(), c.error) << c.source;
        EXPECT_FALSE(fs::exists(x.wav)) << c.source;
    }
}

// A source over https is read only through a connection the system's bundle vouches for.
TEST(TranscribeExtract, AnUntrustedCertificateIsNotRead) {
    std::string body = fixture::read(fixture::tone_mp4(1));
    testnet::Server server(testnet::Server::Tls::On);
    server.answer("/tone.mp4", {200, body, "video/mp4", {}});
    Extraction x;
    auto r = x.run(server.url("/tone.mp4"));
    EXPECT_FALSE(r);
    // The request follows the TLS handshake, so a certificate refused there leaves no hit. A
    // failed result alone would not show where it stopped.
    EXPECT_EQ(server.hits("/tone.mp4"), 0u) << "the source was read over an unchecked connection";
    EXPECT_FALSE(fs::exists(x.wav));
}

TEST(TranscribeExtract, CancelEndsQuicklyAndRemovesTheWav) {
    Extraction x;
    // Ten minutes of sound keep the extraction at work until the cancel comes. If it finished
    // first, run would succeed and the test would fail.
    const auto source = fixture::media(
        "long-tone.mkv", "-f lavfi -i sine=duration=600 -c:a flac -compression_level 0");
    // run blocks until the extraction ends, so the flag has to be set from a second thread.
    std::thread canceller([&] {
        x.events.wait_stage("extract", 60s);
        std::this_thread::sleep_for(300ms); // let the encoder run
        x.job.cancel = true;
    });
    auto r = x.run(source.string());
    // Joined before the ASSERT: returning with a joinable thread would terminate the program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cancelled");
    EXPECT_FALSE(fs::exists(x.wav));
}

TEST(TranscribeExtract, HttpSource) {
    testnet::Server server;
    server.ranged("/tone.mp4", fixture::read(fixture::tone_mp4(3)));
    Extraction x;
    auto duration = x.run(server.url("/tone.mp4"));
    ASSERT_TRUE(duration) << duration.error();
    expect_speech_wav(x.wav);
}

// A whole job through start_job, with the fake recognizer named by QUEN_WHISPER_CLI and a
// model of the published size.
class TranscribeJobTest : public ::testing::Test {
  protected:
    // With the recognizer and the model in place, a job has nothing to download and begins at
    // "extract".
    void SetUp() override {
        fixture::install_fake(dir / "tools/whisper-cli");
        fixture::place_model(dir.path(), transcribe::MODELS[0]);
        state = transcribe::make_state(dir.path(), {});
    }
    // Declared first because cli takes its path from it; it is also destroyed last, after the
    // state and the environment setting are gone.
    TempDir dir;
    fixture::ScopedEnv cli{"QUEN_WHISPER_CLI", (dir / "tools/whisper-cli").string()};
    std::shared_ptr<transcribe::TranscribeState> state;
    fixture::Events events;
};

TEST_F(TranscribeJobTest, EndsInDoneBesideTheSource) {
    const fs::path videos = dir / "videos";
    fs::create_directories(videos);
    // The subtitles are saved beside the source, so the clip is copied into this test's own
    // folder.
    fs::copy_file(fixture::tone_mp4(3), videos / "Trip 01.mp4");
    auto id = transcribe::start_job(*state, events.emitter(), (videos / "Trip 01.mp4").string(),
                                    "auto", false, "base");
    ASSERT_TRUE(id) << id.error();
    auto final_event = events.wait_final();
    ASSERT_EQ(final_event["stage"], "done") << final_event.dump();
    // The job was started with "auto", so the "en" in the name comes from what the recognizer
    // reported.
    EXPECT_EQ(final_event["path"], (videos / "Trip 01.en.quen.srt").string());
    EXPECT_EQ(final_event["progress"], 1.0);
    EXPECT_EQ(fixture::read(videos / "Trip 01.en.quen.srt"),
              "1\n00:00:00,000 --> 00:00:00,500\nhello\n\n");
    // The work folder is named after the process id. The folder itself stays: is_empty would throw
    // if it were missing.
    const fs::path work = dir / "whisper/tmp" / std::to_string(::getpid());
    EXPECT_TRUE(fs::is_empty(work)) << "the work files are gone";
    // Runs of the same stage are folded into one entry, since the number of progress events
    // varies: extract, extract, transcribe, done gives three.
    std::vector<std::string> stages;
    for (const auto& e : events.all())
        if (stages.empty() || stages.back() != e["stage"])
            stages.push_back(e["stage"]);
    EXPECT_EQ(stages, (std::vector<std::string>{"extract", "transcribe", "done"}));
    EXPECT_EQ(transcribe::status(*state)["busy"], nullptr);
}

TEST_F(TranscribeJobTest, CancelEndsARecognizerThatIgnoresTerm) {
    // Set before the job starts, so that the recognizer's process inherits it.
    fixture::ScopedEnv mode("FAKE_WHISPER_MODE", "ignore-term");
    auto id = transcribe::start_job(*state, events.emitter(), fixture::tone_mp4(3).string(), "ko",
                                    false, "base");
    ASSERT_TRUE(id);
    ASSERT_TRUE(events.wait_stage("transcribe"));
    EXPECT_EQ(transcribe::status(*state)["busy"], *id);
    // The recognizer has set its handler once it reports progress past 0.
    for (int i = 0; i < 300; ++i) {
        bool running = false;
        // all() returns the events from the beginning, so each round looks through the whole list
        // again.
        for (const auto& e : events.all())
            running = running || (e["stage"] == "transcribe" && e["progress"] > 0.0);
        if (running)
            break;
        // 300 rounds of 50 ms wait about 15 seconds at most; after that the cancel is sent anyway.
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(transcribe::cancel(*state, *id));
    auto final_event = events.wait_final();
    EXPECT_EQ(final_event["stage"], "error");
    EXPECT_EQ(final_event["message"], "Cancelled");
    // A cancelled job ends in the same "error" stage as a failed one, and this field tells them
    // apart.
    EXPECT_EQ(final_event["cancelled"], true);
    // The job is over, so its id no longer names anything to cancel.
    EXPECT_FALSE(transcribe::cancel(*state, *id));
}

TEST_F(TranscribeJobTest, HttpSourceSavesInTheSubtitlesFolder) {
    testnet::Server server;
    server.ranged("/clip.mp4", fixture::read(fixture::tone_mp4(3)));
    auto id = transcribe::start_job(*state, events.emitter(), server.url("/clip.mp4?x=1"), "ja",
                                    true, "base");
    ASSERT_TRUE(id);
    auto final_event = events.wait_final();
    ASSERT_EQ(final_event["stage"], "done") << final_event.dump();
    // A web source has no folder to save beside. The query is dropped from the name, and the flag
    // passed as true makes the language "en" although "ja" was asked for.
    EXPECT_EQ(final_event["path"], (dir / "subtitles/clip.en.quen.srt").string());
}

} // namespace
