// Exports on real libmpv through the command, checked with ffprobe.
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "clip/clip.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "player/player.hpp"
#include "shell/fake.hpp"
#include "tests/clip/media.hpp"
#include "tests/support/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using clip::ClipMode;
using OJson = nlohmann::ordered_json;

// Runs clip_export through the dispatcher, as a caller would, and reads the events from the fake
// app. The app is declared first because the dispatcher is built on it.
struct Exporter {
    shell::FakeApp app;
    lib::Dispatcher dispatcher{app};
    Exporter() { dispatcher.bind(clip::kCommands); }

    testcall::Answer<OJson> call(const std::string& path, double start, double end,
                                 const std::string& mode) {
        return testcall::call<OJson>(
            dispatcher, "clip_export",
            {{"path", path}, {"start", start}, {"end", end}, {"mode", mode}});
    }
    // Other events are left out. Taking them also clears the list, so a second call gives only
    // what was sent since the first; several tests call this just to discard earlier events.
    std::vector<nlohmann::json> progress() {
        std::vector<nlohmann::json> out;
        for (auto& [name, payload] : app.take_events())
            if (name == "clip-progress")
                out.push_back(payload);
        return out;
    }
};

// A folder for each test keeps clip numbers predictable, because the number in a clip's name
// depends on the files already beside the source.
fs::path folder_for(const std::string& name) {
    auto d = media::dir() / name;
    fs::create_directories(d);
    return d;
}

// The events of one export: the first at 0, reports, exactly one last with done.
void expect_events(const std::vector<nlohmann::json>& events, std::optional<std::uint64_t> id,
                   const std::string& mode, const OJson& last_path, const OJson& last_error) {
    // Both the opening and the closing event must be there before front() and back() are read.
    ASSERT_GE(events.size(), 2u);
    // A failed export answers with an error and no id, so the first event supplies the one that
    // the others must repeat.
    if (!id)
        id = events.front()["id"].get<std::uint64_t>();
    EXPECT_EQ(events.front()["progress"], 0);
    EXPECT_EQ(events.front()["done"], false);
    int done = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e["id"], *id);
        EXPECT_EQ(e["mode"], mode);
        // The six fields are id, mode, progress, done, path and error; the last two are null when
        // they do not apply.
        EXPECT_EQ(e.size(), 6u);
        done += e["done"].get<bool>() ? 1 : 0;
    }
    // One event with done, together with the check that the last event has it, means nothing
    // follows the end.
    EXPECT_EQ(done, 1);
    EXPECT_EQ(events.back()["done"], true);
    // The events and the answer use different JSON types, so their written forms are compared.
    EXPECT_EQ(events.back()["path"].dump(), last_path.dump());
    EXPECT_EQ(events.back()["error"].dump(), last_error.dump());
}

TEST(ClipExport, CopyAndMp4BesideTheSourceWithinHalfASecond) {
    Exporter ex;
    const auto source = media::small_mp4("trip.mp4", 10, 5, folder_for("trip"));
    struct Case {
        std::string mode;
        double start, end;
        std::string video;
    };
    // The first case has its start after its end: 6 to 2 must give the same 4 seconds as 2 to 6.
    const Case cases[] = {{"copy", 6, 2, "h264"}, {"mp4", 3, 5.5, "h264"}};
    int k = 0;
    for (const auto& c : cases) {
        auto answer = ex.call(source.string(), c.start, c.end, c.mode);
        ASSERT_TRUE(answer.ok) << answer.error;
        const auto& r = answer.value;
        // Both clips land beside the source, so the second finds number 1 taken and becomes number
        // 2.
        const auto expected =
            source.parent_path() / ("trip (클립 " + std::to_string(++k) + ").mp4");
        EXPECT_EQ(r["path"], expected.string());
        // The ordered JSON type keeps the keys as they were sent, so this checks their order as
        // well as their names.
        EXPECT_EQ(std::vector<std::string>({"id", "path", "size", "mode", "elapsedMs", "encoder"}),
                  [&] {
                      std::vector<std::string> keys;
                      for (auto& [key, v] : r.items())
                          keys.push_back(key);
                      return keys;
                  }());
        EXPECT_EQ(r["mode"], c.mode);
        EXPECT_EQ(r["encoder"], c.mode == "copy" ? "copy" : "libx264");
        EXPECT_EQ(r["size"], fs::file_size(expected));
        const auto p = media::probe(expected);
        EXPECT_EQ(p.video, c.video);
        EXPECT_EQ(p.audio, "aac");
        EXPECT_NEAR(p.duration, std::abs(c.end - c.start), 0.5) << c.mode;
        expect_events(ex.progress(), r["id"].get<std::uint64_t>(), c.mode, r["path"], nullptr);
    }
}

// A transport stream with keyframes 10 s apart: the fast clip covers the range asked, its
// sound as long as its picture, and the same range gives the same clip.
TEST(ClipExport, FastClipsOfTransportStreamsCoverTheirRange) {
    Exporter ex;
    // A keyframe interval of 250 at 25 frames a second gives the 10 s gap, and scene cuts are off
    // so that no extra keyframe appears. The offset starts the timestamps at 3600 s, so the range
    // asked has to be counted from the start of the recording, not from zero.
    const auto source = media::make(
        "recording.ts",
        "-f lavfi -i testsrc2=duration=45:size=160x120:rate=25 -f lavfi -i sine=duration=45 "
        "-shortest -g 250 -keyint_min 250 -sc_threshold 0 -pix_fmt yuv420p -c:v libx264 "
        "-preset ultrafast -c:a aac -output_ts_offset 3600",
        folder_for("recording"));
    // Gives one duration per stream, as ffprobe reports it; a stream without one counts as -1.
    const auto streams = [](const fs::path& clip) {
        std::vector<double> durations;
        const auto out = media::run("ffprobe -v error -show_entries stream=duration -of json " +
                                    media::quoted(clip));
        for (const auto& s : nlohmann::json::parse(out).value("streams", nlohmann::json::array()))
            durations.push_back(std::stod(s.value("duration", "-1")));
        return durations;
    };
    std::vector<double> lengths;
    for (int run = 0; run < 2; ++run) {
        // 1.8 lies between the keyframes at 0 and 10. A clip begun at the later one would last
        // about 21.8 s instead of 30 and fail the length check.
        auto answer = ex.call(source.string(), 1.8, 31.8, "copy");
        ASSERT_TRUE(answer.ok) << answer.error;
        const fs::path clip = answer.value["path"].get<std::string>();
        lengths.push_back(media::probe(clip).duration);
        EXPECT_NEAR(lengths.back(), 30, 0.5) << clip;
        const auto each = streams(clip);
        // Both streams must be present before they are compared by index.
        ASSERT_EQ(each.size(), 2u) << clip;
        EXPECT_NEAR(each[0], each[1], 0.2) << "sound and picture of " << clip;
    }
    EXPECT_NEAR(lengths[0], lengths[1], 0.05);
}

TEST(ClipExport, GifIsAGifOfTheRange) {
    Exporter ex;
    const auto source = media::small_mp4("g.mp4", 10, 25, folder_for("gif"));
    auto answer = ex.call(source.string(), 1, 2.5, "gif");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value["encoder"], "gif");
    const auto p = media::probe(answer.value["path"].get<std::string>());
    EXPECT_EQ(p.video, "gif");
    EXPECT_NEAR(p.duration, 1.5, 0.5);
}

// A palette GIF writes nothing until its palette is made from the whole range: the bar moves
// while the output is still empty, never goes back, and leaves 100 to the finished file.
TEST(ClipExport, GifProgressMovesWhileThePaletteIsMade) {
    const auto folder = folder_for("gif-progress");
    const auto source = media::make("p.mp4",
                                    "-f lavfi -i testsrc2=duration=8:size=1920x1080:rate=30 -c:v "
                                    "libx264 -preset ultrafast -g 30 -pix_fmt yuv420p",
                                    folder);
    // The name the export is expected to choose. It has to be known beforehand, because the
    // callback looks at the file while it is being written; the path check after the export
    // confirms it.
    const auto output = folder / "p (클립 1).gif";
    struct Seen {
        double fraction;
        std::uintmax_t written;
    };
    std::vector<Seen> seen;
    // The file may not exist yet when a report comes, so a failed size query counts as nothing
    // written instead of throwing.
    auto note = [&](double f) {
        std::error_code ec;
        const auto size = fs::file_size(output, ec);
        seen.push_back({f, ec ? 0 : size});
    };
    // Calls the export directly instead of the command, so that every fraction reported can be
    // paired with the size of the output at that moment.
    auto result =
        clip::run_export({player::mpv_library_dirs(), source, 1, 7, 1, ClipMode::Gif, note});
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->path, output);
    EXPECT_EQ(media::probe(output).video, "gif");
    double during_palette = 0, last = 0;
    for (const auto& s : seen) {
        // Only reports made while the output was empty belong to the palette stage.
        if (s.written == 0)
            during_palette = std::max(during_palette, s.fraction);
        EXPECT_GE(s.fraction, last) << "the bar went back";
        EXPECT_LT(s.fraction, 1) << "100 before the file was complete";
        last = s.fraction;
    }
    // A bar that stood near 0 until the first bytes were written would fail here.
    EXPECT_GT(during_palette, 0.2) << seen.size() << " reports";
}

// The palette graph holds every frame it reads: a second of GIF from the start of a long file
// must not read (and hold) the rest of the file.
TEST(ClipExport, GifFromTheStartOfALongFileHoldsOnlyItsRange) {
    const auto folder = folder_for("gif-long");
    const auto source = media::make("long.mp4",
                                    "-f lavfi -i testsrc2=duration=60:size=320x240:rate=25 -c:v "
                                    "libx264 -preset ultrafast -g 250 -pix_fmt yuv420p",
                                    folder);
    // Exports the first second of a file. A failure is recorded here with its text, and the caller
    // still gets the result to stop on.
    auto gif = [](const fs::path& from) {
        auto result =
            clip::run_export({player::mpv_library_dirs(), from, 0, 1, 1, ClipMode::Gif, {}});
        EXPECT_TRUE(result) << result.error();
        return result;
    };
    // The libraries are loaded by a first export, so the peak measures only the second.
    ASSERT_TRUE(gif(media::small_mp4("short.mp4", 2, 5, folder)));
    // The second number in statm is the resident size in pages. With pages of 4096 bytes the
    // factor is 4, so 1000 pages are 4000 KiB.
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    const long before = resident * (::sysconf(_SC_PAGESIZE) / 1024);
    const auto result = gif(source);
    ASSERT_TRUE(result);
    EXPECT_NEAR(media::probe(result->path).duration, 1, 0.3);
    // On Linux ru_maxrss is the highest resident size of the process so far, in KiB, the same unit
    // as before.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Holding the rest, 60 s at 12 frames a second, took about 900 MiB more; the range, 190.
    EXPECT_LT(u.ru_maxrss - before, 450 * 1024) << "KiB more at the peak";
}

TEST(ClipExport, RejectedCallsTakeNoIdAndSendNoEvent) {
    Exporter ex;
    const auto source = media::small_mp4("ids.mp4", 3, 5, folder_for("ids"));
    // A range of 0.1 s passes the argument checks, takes an id and sends its first and last event,
    // then fails. That makes the id counter visible through the events without writing a clip.
    auto accepted = [&] {
        auto a = ex.call(source.string(), 0, 0.1, "copy"); // accepted, then too short
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, "The range is too short");
        auto events = ex.progress();
        EXPECT_EQ(events.size(), 2u);
        return events.empty() ? 0 : events.front()["id"].get<std::uint64_t>();
    };
    const auto first = accepted();
    // These cover a web address, a file URL with a host, an upper-case file scheme, a folder, a
    // missing file and a blank path.
    const std::string rejected[] = {"http://x/a.mp4",
                                    "file://server/share/a.mp4",
                                    "FILE://" + source.string(),
                                    source.parent_path().string(),
                                    (source.parent_path() / "missing.mp4").string(),
                                    "   "};
    for (const auto& path : rejected) {
        auto a = ex.call(path, 0, 3, "copy");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, "Only files on this PC can be saved") << path;
    }
    // The unknown mode is refused while the arguments are read, so its error has a different form
    // from the path errors.
    auto bad_mode = ex.call(source.string(), 0, 3, "webp");
    EXPECT_FALSE(bad_mode.ok);
    EXPECT_TRUE(bad_mode.error.starts_with("invalid args `mode`")) << bad_mode.error;
    EXPECT_TRUE(ex.progress().empty());
    // The next accepted call gets the very next id, which shows that none of the refused calls
    // used one up.
    EXPECT_EQ(accepted(), first + 1);

    // A FIFO is not a regular file: it would hold the run.
    const auto fifo = source.parent_path() / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ex.call(fifo.string(), 0, 3, "copy").error, "Only files on this PC can be saved");
}

// The folder name contains a real space, so the URL works only if its text is taken literally. The
// blanks in front of the scheme are dropped.
TEST(ClipExport, FileUrlAndInvalidRangesAfterTheEvents) {
    Exporter ex;
    const auto source = media::small_mp4("url.mp4", 3, 5, folder_for("url dir"));
    auto a = ex.call("  file://" + source.string(), 0, 2, "copy");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["path"], (source.parent_path() / "url (클립 1).mp4").string());
    ex.progress();
    // An escape is not decoded: "url%20dir" names no folder.
    auto escaped = "file://" + (media::dir() / "url%20dir" / "url.mp4").string();
    EXPECT_EQ(ex.call(escaped, 0, 2, "copy").error, "Only files on this PC can be saved");
}

TEST(ClipExport, MatroskaNamedMp4FallsBackToMkvAndGarbageFailsCleanly) {
    Exporter ex;
    const auto folder = folder_for("fallback");
    // The name says MP4, but -f matroska decides what is written: a Matroska file with PCM sound.
    // The copy has to end up as .mkv in spite of the source's name.
    const auto source = media::make(
        "pcm.mp4",
        "-f lavfi -i testsrc2=duration=4:size=320x240:rate=25 -f lavfi -i "
        "sine=duration=4 -c:v libx264 -preset ultrafast -g 5 -c:a pcm_s16le -f matroska",
        folder);
    auto a = ex.call(source.string(), 1, 3, "copy");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["path"], (folder / "pcm (클립 1).mkv").string());
    EXPECT_EQ(a.value["encoder"], "copy");
    // The file with the first choice of extension must not stay behind next to the .mkv.
    EXPECT_FALSE(fs::exists(folder / "pcm (클립 1).mp4"));
    const auto p = media::probe(a.value["path"].get<std::string>());
    EXPECT_EQ(p.audio, "pcm_s16le");
    EXPECT_NEAR(p.duration, 2, 0.5);
    ex.progress();

    const auto garbage = folder / "noise.mp4";
    {
        // The fixed seed writes the same 64 KiB of noise on each run.
        std::mt19937 gen(7);
        std::ofstream out(garbage, std::ios::binary);
        for (int i = 0; i < 65536; ++i)
            out.put(static_cast<char>(gen()));
    }
    for (const std::string mode : {"copy", "mp4"}) {
        auto g = ex.call(garbage.string(), 0, 2, mode);
        EXPECT_FALSE(g.ok) << mode;
        // The export fails only after it was accepted, so the closing event must carry the same
        // error as the answer, and a null path.
        expect_events(ex.progress(), std::nullopt, mode, nullptr, g.error);
    }
    // Clip names start with the source name and " (", so this finds a leftover clip but not
    // noise.mp4 itself.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(entry.path().filename().string().starts_with("noise ("))
            << entry.path() << " left behind";
}

// Both calls want the same clip name at nearly the same time. Each must end with a file of its own
// and the full 3 seconds, rather than one overwriting the other.
TEST(ClipExport, TwoExportsOfOneSourceAtOnceGiveTwoFiles) {
    Exporter ex;
    const auto source = media::small_mp4("twice.mp4", 6, 5, folder_for("twice"));
    // std::launch::async puts each call on its own thread; the default policy could put them off
    // until get() and run them one after the other.
    auto a = std::async(std::launch::async, [&] { return ex.call(source.string(), 1, 4, "copy"); });
    auto b = std::async(std::launch::async, [&] { return ex.call(source.string(), 1, 4, "copy"); });
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra.ok) << ra.error;
    ASSERT_TRUE(rb.ok) << rb.error;
    EXPECT_NE(ra.value["path"], rb.value["path"]);
    for (const auto& r : {ra, rb})
        EXPECT_NEAR(media::probe(r.value["path"].get<std::string>()).duration, 3, 0.5);
}

// The clip is the user's file: the engine writes into a reservation that has the umask's mode.
TEST(ClipExport, ClipsTakeTheUsersUmask) {
    Exporter ex;
    const auto source = media::small_mp4("modes.mp4", 4, 5, folder_for("modes"));
    // The umask belongs to the whole process, so the answers are only collected here and checked
    // after the old mask is back. A failed ASSERT in between would leave the later tests with the
    // wrong mask.
    const mode_t old_mask = ::umask(002);
    std::vector<testcall::Answer<OJson>> answers;
    for (const char* mode : {"copy", "mp4", "gif"})
        answers.push_back(ex.call(source.string(), 1, 2, mode));
    ::umask(old_mask);
    for (const auto& a : answers) {
        ASSERT_TRUE(a.ok) << a.error;
        // A new file's 0666 without the masked 002 leaves 0664: the group may write, others may
        // only read.
        EXPECT_EQ(fs::status(a.value["path"].get<std::string>()).permissions() & fs::perms::all,
                  fs::perms(0664))
            << a.value["path"];
    }
}

// An end far past the file is cut to its duration: the progress moves, the file is whole.
TEST(ClipExport, AnEndPastTheFileFollowsTheDuration) {
    Exporter ex;
    const auto source = media::small_mp4("long-end.mp4", 10, 5, folder_for("long-end"));
    for (const char* mode : {"mp4", "copy"}) {
        // The range from 0 to 1e300 has to shrink to the 10 s the file lasts, for the length of
        // the clip as well as for the scale of the progress.
        auto answer = ex.call(source.string(), 0, 1e300, mode);
        ASSERT_TRUE(answer.ok) << mode << ": " << answer.error;
        EXPECT_NEAR(media::probe(answer.value["path"].get<std::string>()).duration, 10, 0.5)
            << mode;
        double reported = 0;
        // The closing event is left out, since only reports made during the export show that the
        // progress moved.
        for (const auto& e : ex.progress())
            if (!e["done"].get<bool>())
                reported = std::max(reported, e["progress"].get<double>());
        // A copy may be done before its second report; an end left at 1e300 would report ~0.
        if (std::string(mode) == "mp4") {
            EXPECT_GT(reported, 0.05) << mode;
        }
    }
}

TEST(ClipExport, SourcesOfEveryContainerAndAFolderThatIsNotUtf8) {
    Exporter ex;
    // The bytes FF and FE occur nowhere in valid UTF-8, so no path in this folder can pass through
    // JSON unchanged.
    const auto folder = folder_for("containers\xff\xfe");
    struct Case {
        std::string name, args, output;
    };
    const std::string pattern = "-f lavfi -i testsrc2=duration=3:size=160x120:rate=25 -f lavfi -i "
                                "sine=duration=3 -shortest -g 5 ";
    // A copy keeps mov, webm and mkv, turns m4v into mp4, and puts the streams of an avi into mkv.
    const Case cases[] = {
        {"a.m4v", pattern + "-c:v libx264 -preset ultrafast -c:a aac -f mp4", "a (클립 1).mp4"},
        {"b.mov", pattern + "-c:v libx264 -preset ultrafast -c:a aac", "b (클립 1).mov"},
        {"c.webm", pattern + "-c:v libvpx -deadline realtime -c:a libvorbis", "c (클립 1).webm"},
        {"d.mkv", pattern + "-c:v libx264 -preset ultrafast -c:a aac", "d (클립 1).mkv"},
        {"e.avi", pattern + "-c:v mpeg4 -c:a libmp3lame", "e (클립 1).mkv"},
    };
    for (const auto& c : cases) {
        const auto source = media::make(c.name, c.args, folder);
        auto a = ex.call(source.string(), 0.5, 2.5, "copy");
        ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
        // The clip is looked up by its expected name, because the path in the answer has lost the
        // folder's real bytes and would not open.
        EXPECT_TRUE(fs::file_size(folder / c.output) > 0) << c.name;
        EXPECT_NEAR(media::probe(folder / c.output).duration, 2, 0.6) << c.name;
        // The answer's text replaces the bytes that are not UTF-8.
        EXPECT_NE(a.value["path"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
    }
    // A source with sound only goes into Matroska too, and its AAC stream is copied unchanged.
    const auto tone = folder / "tone.m4a";
    fs::copy_file(media::audio_m4a(), tone, fs::copy_options::overwrite_existing);
    auto audio = ex.call(tone.string(), 1, 3, "copy");
    ASSERT_TRUE(audio.ok) << audio.error;
    const auto p = media::probe(folder / "tone (클립 1).mkv");
    EXPECT_EQ(p.audio, "aac");
    EXPECT_NEAR(p.duration, 2, 0.5);
}

} // namespace

// A transport or program stream seeks to the keyframe after the one asked: a cut of such a
// recording must still start where it was asked, like one of a Matroska file.
TEST(ClipExport, EncodedCutsOfStreamRecordingsStartWhereAsked) {
    Exporter ex;
    const auto folder = folder_for("streams");
    // A keyframe interval of 50 at 25 frames a second puts keyframes no more than 2 s apart.
    const std::string pattern = "-f lavfi -i testsrc2=duration=12:size=320x240:rate=25 -f lavfi -i "
                                "sine=duration=12 -shortest -g 50 -pix_fmt yuv420p ";
    struct Case {
        std::string name, args;
    };
    // The Matroska file is the control: its seeks do not have the behaviour of the three stream
    // recordings, yet the same limits apply to it.
    const Case cases[] = {
        {"tv.ts", pattern + "-c:v libx264 -preset ultrafast -c:a aac"},
        {"disc.m2ts", pattern + "-c:v libx264 -preset ultrafast -c:a aac"},
        {"dvd.mpg", pattern + "-c:v mpeg2video -c:a mp2"},
        {"film.mkv", pattern + "-c:v libx264 -preset ultrafast -c:a aac"},
    };
    for (const auto& c : cases) {
        const auto source = media::make(c.name, c.args, folder);
        // Only the modes that encode are held to this tolerance; copied clips are tested above
        // with a wider one.
        for (const char* mode : {"mp4", "gif"}) {
            // With keyframes at 4 and 6, a cut from 5 that began at the later one would last 2 s
            // instead of 3, far outside the 0.1 s allowed.
            auto a = ex.call(source.string(), 5, 8, mode);
            ASSERT_TRUE(a.ok) << c.name << " " << mode << ": " << a.error;
            EXPECT_NEAR(media::probe(a.value["path"].get<std::string>()).duration, 3, 0.1)
                << c.name << " " << mode;
        }
    }
}
