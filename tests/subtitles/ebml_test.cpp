// Matroska files built byte by byte, for the structures ffmpeg does not write: unknown
// sizes, laced blocks, zlib and header-stripped tracks, cut-off files and hostile numbers.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ebml.hpp"
#include "i18n/i18n.hpp"
#include "oracle.hpp"
#include "subtitles/subcues.hpp"

namespace {

using subcues::Cues;

// compressBound gives the worst-case length; compress() then stores the real one in `length`, and
// the resize cuts off the unused tail.
std::string zlib_compress(std::string_view text) {
    uLongf length = compressBound(text.size());
    std::string out(length, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &length,
             reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(length);
    return out;
}

// Passes hand-built bytes through a real file in a temporary directory to the reader under test.
// The language is set before each test because some of them compare whole error messages.
class Ebml : public ::testing::Test {
  protected:
    void SetUp() override { i18n::ui_language = 1; }

    // Each call uses the same file name, so a test can read several files in turn. Track 2 is the
    // subtitle track in the files built here.
    std::expected<Cues, std::string> read(const std::string& bytes, std::uint64_t track = 2) {
        oracle::write_file(dir / "t.mkv", bytes);
        return subcues::read_mkv_track(dir / "t.mkv", track);
    }
    oracle::TempDir dir;
};

// A video track and a text track, so that blocks of track 1 can show that only the requested track
// is read.
const std::string kTextTrack = ebml::entry(1, "V_MPEG4/ISO/AVC") + ebml::entry(2, "S_TEXT/UTF8");

TEST_F(Ebml, UnknownSizedSegmentAndClusters) {
    // Each cluster of unknown size ends where the next Segment-level element starts.
    std::string bytes =
        ebml::header() +
        ebml::unknown(
            0x18538067,
            ebml::tracks(kTextTrack) +
                ebml::unknown(0x1F43B675, ebml::number(0xE7, 1000) + ebml::simple(1, 0, "video") +
                                              ebml::simple(2, 0, "a")) +
                ebml::unknown(0x1F43B675, ebml::number(0xE7, 3000) + ebml::simple(2, 0, "b")) +
                ebml::element(0x1C53BB6B, "cues"));
    auto cues = read(bytes);
    ASSERT_TRUE(cues) << cues.error();
    // Simple blocks carry no duration: "a" lasts until the next cue starts at 3 s, and "b", the
    // last one, gets five seconds.
    EXPECT_EQ(*cues, (Cues{{1, 3, "a"}, {3, 8, "b"}}));

    // A Cluster before the Tracks, of unknown size, is passed over child by child.
    bytes =
        ebml::header() +
        ebml::segment(ebml::unknown(0x1F43B675, ebml::number(0xE7, 0) + ebml::simple(2, 0, "x")) +
                      ebml::tracks(kTextTrack) + ebml::cluster(1000, ebml::simple(2, 0, "a")));
    cues = read(bytes);
    ASSERT_TRUE(cues) << cues.error();
    // "x" is missing although it belongs to track 2, because its block comes before the track is
    // described.
    EXPECT_EQ(*cues, (Cues{{1, 6, "a"}}));
}

TEST_F(Ebml, LacedBlocksAndOtherTracksArePassedOver) {
    // The flags 0x82, 0x84 and 0x86 add the three kinds of lacing to the keyframe bit. Only the
    // last block is both unlaced and on track 2.
    std::string blocks = ebml::simple(2, 0, "xiph", 0x82) + ebml::simple(2, 0, "fixed", 0x84) +
                         ebml::simple(2, 0, "ebml", 0x86) + ebml::simple(1, 0, "video") +
                         ebml::simple(2, 100, "kept");
    auto cues = read(ebml::header() +
                     ebml::segment(ebml::tracks(kTextTrack) + ebml::cluster(1000, blocks)));
    ASSERT_TRUE(cues) << cues.error();
    // 1000 ms of the cluster plus 100 ms of the block gives 1.1 s, and the default five seconds
    // give the end.
    EXPECT_EQ(*cues, (Cues{{1.1, 6.1, "kept"}}));
}

TEST_F(Ebml, CompressedAndHeaderStrippedTracks) {
    struct Case {
        const char* name;
        std::string encoding;
        std::string payload;
        Cues cues;
    };
    // In 0x4254, 0 selects zlib and 3 header stripping, where the bytes in 0x4255 go back in front
    // of each payload: "Hel" + "lo". With no algorithm given, zlib applies. A payload that can't
    // be inflated loses its cue but doesn't fail the read, so "not zlib" expects an empty list.
    const Case cases[] = {
        {"zlib",
         ebml::compression(ebml::number(0x4254, 0)),
         zlib_compress("Hello"),
         {{1, 6, "Hello"}}},
        {"zlib by default", ebml::compression(""), zlib_compress("Hello"), {{1, 6, "Hello"}}},
        {"not zlib", ebml::compression(ebml::number(0x4254, 0)), "plain", {}},
        {"header stripping",
         ebml::compression(ebml::number(0x4254, 3) + ebml::element(0x4255, "Hel")),
         "lo",
         {{1, 6, "Hello"}}},
    };
    for (const auto& c : cases) {
        std::string entries = ebml::entry(2, "S_TEXT/UTF8", c.encoding);
        auto cues = read(ebml::header() +
                         ebml::segment(ebml::tracks(entries) +
                                       ebml::cluster(1000, ebml::simple(2, 0, c.payload))));
        ASSERT_TRUE(cues) << c.name << ": " << cues.error();
        EXPECT_EQ(*cues, c.cues) << c.name;
    }
}

TEST_F(Ebml, DurationsScalesAndNegativeTimecodes) {
    // Sets a tick to 100,000 ns instead of the default 1,000,000. The same body then reads ten
    // times shorter: 10,000 ticks are 1 s rather than 10 s, and a duration of 2500 is 0.25 s
    // rather than 2.5 s.
    std::string info = ebml::element(0x1549A966, ebml::number(0x2AD7B1, 100'000));
    std::string body =
        ebml::tracks(kTextTrack) + ebml::cluster(10'000, ebml::group(2, 0, 2500, "d"));
    auto cues = read(ebml::header() + ebml::segment(body));
    ASSERT_TRUE(cues) << cues.error();
    // The end comes from the group's own duration, 10 + 2.5 s, and not from the five-second
    // default.
    EXPECT_EQ(*cues, (Cues{{10, 12.5, "d"}}));
    cues = read(ebml::header() + ebml::segment(info + body));
    ASSERT_TRUE(cues) << cues.error();
    EXPECT_EQ(*cues, (Cues{{1, 1.25, "d"}}));

    cues =
        read(ebml::header() + ebml::segment(ebml::tracks(kTextTrack) +
                                            ebml::cluster(5000, ebml::simple(2, -200, "early"))));
    ASSERT_TRUE(cues) << cues.error();
    // 5000 - 200 = 4800 ms; reading the relative time as unsigned would put the cue over a minute
    // later.
    EXPECT_DOUBLE_EQ(cues->at(0).start, 4.8);

    // Timecodes at the edge of the range saturate instead of overflowing.
    cues = read(ebml::header() +
                ebml::segment(ebml::tracks(kTextTrack) +
                              ebml::cluster(std::numeric_limits<std::uint64_t>::max(),
                                            ebml::group(2, 32767, ~std::uint64_t{0}, "late"))));
    ASSERT_TRUE(cues) << cues.error();
    ASSERT_EQ(cues->size(), 1u);
    // Only the order is checked, since a sum that wrapped round could put the end before the
    // start.
    EXPECT_GE(cues->at(0).end, cues->at(0).start);
}

TEST_F(Ebml, CutOffFilesAndOversizedBlocks) {
    std::string first = ebml::cluster(1000, ebml::simple(2, 0, "a"));
    std::string second = ebml::cluster(3000, ebml::simple(2, 0, "b"));
    // The Segment's size counts both clusters, so each cut below leaves a file shorter than its
    // Segment claims.
    std::string whole = ebml::header() + ebml::segment(ebml::tracks(kTextTrack) + first + second);

    // Cut between the two clusters: the first cluster's cue stays.
    auto cues = read(whole.substr(0, whole.size() - second.size()));
    ASSERT_TRUE(cues) << cues.error();
    EXPECT_EQ(*cues, (Cues{{1, 6, "a"}}));
    // Cut inside the last block's payload.
    EXPECT_EQ(read(whole.substr(0, whole.size() - 1)).error(),
              "Couldn't read the subtitles in this video: failed to fill whole buffer");

    // A block that says it is larger than 16 MiB fails before anything of it is read.
    std::string huge = ebml::id(0xA3) + ebml::size(16'777'216 + 5) + ebml::block_body(2, 0, 0, "");
    EXPECT_EQ(read(ebml::header() +
                   ebml::segment(ebml::tracks(kTextTrack) +
                                 ebml::element(0x1F43B675, ebml::number(0xE7, 0) + huge)))
                  .error(),
              "Couldn't read the subtitles in this video: element too large");
}

TEST_F(Ebml, WebVttTrackCodecs) {
    for (const char* codec :
         {"D_WEBVTT/SUBTITLES", "D_WEBVTT/CAPTIONS", "S_TEXT/WEBVTT", "S_ASS"}) {
        // An ASS block holds comma-separated fields, with the text after the eighth comma. The
        // string_view makes this a comparison of characters; two const char* would compare
        // addresses.
        std::string payload = std::string_view(codec) == "S_ASS" ? "1,0,Default,,0,0,0,,Hi" : "Hi";
        auto cues =
            read(ebml::header() + ebml::segment(ebml::tracks(ebml::entry(2, codec)) +
                                                ebml::cluster(0, ebml::simple(2, 0, payload))));
        ASSERT_TRUE(cues) << codec << ": " << cues.error();
        EXPECT_EQ(*cues, (Cues{{0, 5, "Hi"}})) << codec;
    }
    // The codec alone is enough for the refusal: this file has no cluster at all.
    EXPECT_EQ(
        read(ebml::header() + ebml::segment(ebml::tracks(ebml::entry(2, "S_HDMV/PGS")))).error(),
        "Couldn't read the subtitles in this video: This subtitle is made of pictures, so "
        "there are no lines to list");
}

} // namespace
