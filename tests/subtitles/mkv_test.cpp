/*
 * Runs subcues::read_mkv_track on containers that ffmpeg builds from one small SRT, and on
 * hand-made, cut and oversized files. The fixture writes that SRT before each test; make() turns
 * it into a video file and hands back an empty path when ffmpeg fails, which skips the test
 * instead of failing it. Error texts are compared word for word, so the interface language has to
 * be set first.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "oracle.hpp"
#include "subtitles/subcues.hpp"

namespace {

using subcues::Cues;

class Matroska : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::ui_language = 1;
        oracle::write_file(dir / "t.srt", "1\n00:00:01,000 --> 00:00:02,500\nHello <i>there</i>\n\n"
                                          "2\n00:00:03,000 --> 00:00:04,000\n안녕\n");
    }
    // A video track (1) and a subtitle track (2) made by ffmpeg.
    std::filesystem::path make(const char* name, const char* video, const char* subs) {
        auto out = dir / name;
        // Input 0 is a generated black picture of 5 seconds and input 1 the SRT; the two -map
        // options keep them in that order, which gives the track numbers 1 and 2 that the tests
        // ask for.
        std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=black:s=32x32:d=5 -i '" +
                          (dir / "t.srt").string() + "' -c:v " + video + " -c:s " + subs +
                          " -map 0 -map 1 '" + out.string() + "'";
        if (std::system(cmd.c_str()) != 0)
            return {};
        return out;
    }
    oracle::TempDir dir;
};

// The SRT's cues as the reader should give them: times in seconds, italic tags gone.
const Cues kExpected = {{1, 2.5, "Hello there"}, {3, 4, "안녕"}};

TEST_F(Matroska, TextTracksFromFfmpeg) {
    struct Case {
        const char* name;
        const char* video;
        const char* subs;
    };
    const Case cases[] = {
        {"a.mkv", "libx264", "srt"}, {"b.mkv", "libx264", "ass"}, {"c.webm", "libvpx", "webvtt"}};
    for (const auto& c : cases) {
        auto path = make(c.name, c.video, c.subs);
        if (path.empty())
            GTEST_SKIP() << "ffmpeg could not write " << c.name;
        auto cues = subcues::read_mkv_track(path, 2);
        ASSERT_TRUE(cues) << c.name << ": " << cues.error();
        EXPECT_EQ(*cues, kExpected) << c.name;
        EXPECT_EQ(subcues::read_mkv_track(path, 1).error(),
                  "Couldn't read the subtitles in this video: This subtitle is made of pictures, "
                  "so there are no lines to list");
        EXPECT_EQ(subcues::read_mkv_track(path, 9).error(),
                  "Couldn't read the subtitles in this video: Couldn't find this subtitle track");
    }
}

TEST_F(Matroska, FilesThatAreNotMatroska) {
    EXPECT_EQ(subcues::read_mkv_track(dir / "missing.mkv", 1).error(),
              "Can't open the video file: No such file or directory (os error 2)");
    struct Case {
        std::string bytes, error;
    };
    // A leading zero byte has no length marker bit, so it starts no valid vint. The last input is
    // an EBML header of size 0 followed by a cluster ID where the segment should begin. The
    // explicit length 8 keeps the literal's zero bytes.
    const Case cases[] = {
        {"RIFF\x10\x00\x00\x00"
         "AVI ",
         "Not a Matroska (MKV) file"},
        {std::string("\x00\x00\x00\x20"
                     "ftyp",
                     8),
         "bad vint"},
        {"", "failed to fill whole buffer"},
        {"\x1A\x45\xDF\xA3\x80\x1F\x43\xB6\x75\x80", "Not a Matroska (MKV) file"},
    };
    for (const auto& c : cases) {
        oracle::write_file(dir / "x.mkv", c.bytes);
        EXPECT_EQ(subcues::read_mkv_track(dir / "x.mkv", 1).error(),
                  "Couldn't read the subtitles in this video: " + c.error);
    }
}

TEST_F(Matroska, TruncatedFileKeepsCuesUpToTheCut) {
    auto path = make("a.mkv", "libx264", "srt");
    if (path.empty())
        GTEST_SKIP();
    std::string bytes = oracle::read_file(path);
    const auto hello = bytes.find("Hello <i>there</i>");
    ASSERT_NE(hello, std::string::npos);
    // The search text includes the italic tags because the container stores the SRT text as
    // written and the reader cleans it. Starting just past it means that even the shortest cut
    // holds the whole first text.
    const auto first = hello + std::string_view("Hello <i>there</i>").size();
    const auto second = bytes.find("\xEC\x95\x88\xEB\x85\x95"); // 안녕
    ASSERT_NE(second, std::string::npos);
    ASSERT_LT(first, second);
    // Every cut between the two cues' texts either fails as a broken block or keeps exactly
    // the first cue; a cut right between the two blocks keeps it.
    std::size_t kept = 0;
    for (std::size_t cut = first; cut < second; ++cut) {
        oracle::write_file(dir / "cut.mkv", bytes.substr(0, cut));
        auto cues = subcues::read_mkv_track(dir / "cut.mkv", 2);
        if (!cues) {
            EXPECT_EQ(cues.error(),
                      "Couldn't read the subtitles in this video: failed to fill whole buffer")
                << cut;
            continue;
        }
        EXPECT_EQ(*cues, Cues{kExpected[0]}) << cut;
        ++kept;
    }
    // Without this the test would also pass if every cut failed.
    EXPECT_GT(kept, 0u);
}

TEST_F(Matroska, SparseFileIsNeverReadWhole) {
    auto path = make("a.mkv", "libx264", "srt");
    if (path.empty())
        GTEST_SKIP();
    // The same file followed by 4 GiB of holes: only the segment is walked.
    std::string bytes = oracle::read_file(path);
    auto copy = dir / "sparse.mkv";
    oracle::write_file(copy, bytes);
    std::filesystem::resize_file(copy, 4ull << 30);
    subcues::MkvStats stats;
    auto cues = subcues::read_mkv_track(copy, 2, &stats);
    ASSERT_TRUE(cues);
    // The allowance of 4096 bytes covers a little reading past the segment, yet is tiny beside the
    // 4,294,967,296 bytes of the file.
    EXPECT_LE(stats.bytes_read, bytes.size() + 4096);
}

} // namespace
