// Matroska files built byte by byte, for the structures ffmpeg does not write: unknown
// sizes, laced blocks, zlib and header-stripped tracks, cut-off files and hostile numbers.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "oracle.hpp"
#include "settings/i18n.hpp"
#include "subtitles/subcues.hpp"

namespace {

using subcues::Cues;

// A minimal EBML writer.
namespace ebml {

std::string be(std::uint64_t value, int bytes) {
    std::string out;
    for (int k = bytes - 1; k >= 0; --k)
        out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
    return out;
}

// IDs carry their length marker already.
std::string id(std::uint32_t value) {
    int bytes = value > 0xFFFFFF ? 4 : value > 0xFFFF ? 3 : value > 0xFF ? 2 : 1;
    return be(value, bytes);
}

std::string size(std::uint64_t value) {
    int bytes = 1;
    while (bytes < 8 && value >= (std::uint64_t{1} << (7 * bytes)) - 1)
        ++bytes;
    return be(value | std::uint64_t{1} << (7 * bytes), bytes);
}

constexpr std::string_view kUnknownSize = "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF";

std::string element(std::uint32_t element_id, std::string_view data) {
    return id(element_id) + size(data.size()) + std::string(data);
}
std::string unknown(std::uint32_t element_id, std::string_view data) {
    return id(element_id) + std::string(kUnknownSize) + std::string(data);
}
std::string number(std::uint32_t element_id, std::uint64_t value) {
    return element(element_id, be(value, 8));
}

std::string header() {
    return element(0x1A45DFA3, element(0x4282, "matroska"));
}
std::string segment(std::string_view children) {
    return element(0x18538067, children);
}
std::string tracks(std::string_view entries) {
    return element(0x1654AE6B, entries);
}
std::string entry(std::uint64_t track, std::string_view codec, std::string_view extra = "") {
    return element(0xAE, number(0xD7, track) + element(0x86, codec) + std::string(extra));
}
// ContentEncodings > ContentEncoding > ContentCompression > the given children.
std::string compression(std::string_view children) {
    return element(0x6D80, element(0x6240, element(0x5034, children)));
}
std::string cluster(std::uint64_t timecode, std::string_view blocks) {
    return element(0x1F43B675, number(0xE7, timecode) + std::string(blocks));
}
std::string block_body(std::uint64_t track, std::int16_t relative, std::uint8_t flags,
                       std::string_view payload) {
    return size(track) + be(static_cast<std::uint16_t>(relative), 2) +
           std::string(1, static_cast<char>(flags)) + std::string(payload);
}
std::string simple(std::uint64_t track, std::int16_t relative, std::string_view payload,
                   std::uint8_t flags = 0x80) {
    return element(0xA3, block_body(track, relative, flags, payload));
}
std::string group(std::uint64_t track, std::int16_t relative, std::uint64_t duration,
                  std::string_view payload) {
    return element(0xA0,
                   number(0x9B, duration) + element(0xA1, block_body(track, relative, 0, payload)));
}

} // namespace ebml

std::string zlib_compress(std::string_view text) {
    uLongf length = compressBound(text.size());
    std::string out(length, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &length,
             reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(length);
    return out;
}

class Ebml : public ::testing::Test {
  protected:
    void SetUp() override { i18n::ui_language = 1; }

    std::expected<Cues, std::string> read(const std::string& bytes, std::uint64_t track = 2) {
        oracle::write_file(dir / "t.mkv", bytes);
        return subcues::read_mkv_track(dir / "t.mkv", track);
    }
    oracle::TempDir dir;
};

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
    EXPECT_EQ(*cues, (Cues{{1, 3, "a"}, {3, 8, "b"}}));

    // A Cluster before the Tracks, of unknown size, is passed over child by child.
    bytes =
        ebml::header() +
        ebml::segment(ebml::unknown(0x1F43B675, ebml::number(0xE7, 0) + ebml::simple(2, 0, "x")) +
                      ebml::tracks(kTextTrack) + ebml::cluster(1000, ebml::simple(2, 0, "a")));
    cues = read(bytes);
    ASSERT_TRUE(cues) << cues.error();
    EXPECT_EQ(*cues, (Cues{{1, 6, "a"}}));
}

TEST_F(Ebml, LacedBlocksAndOtherTracksArePassedOver) {
    std::string blocks = ebml::simple(2, 0, "xiph", 0x82) + ebml::simple(2, 0, "fixed", 0x84) +
                         ebml::simple(2, 0, "ebml", 0x86) + ebml::simple(1, 0, "video") +
                         ebml::simple(2, 100, "kept");
    auto cues = read(ebml::header() +
                     ebml::segment(ebml::tracks(kTextTrack) + ebml::cluster(1000, blocks)));
    ASSERT_TRUE(cues) << cues.error();
    EXPECT_EQ(*cues, (Cues{{1.1, 6.1, "kept"}}));
}

TEST_F(Ebml, CompressedAndHeaderStrippedTracks) {
    struct Case {
        const char* name;
        std::string encoding;
        std::string payload;
        Cues cues;
    };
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
    std::string info = ebml::element(0x1549A966, ebml::number(0x2AD7B1, 100'000));
    std::string body =
        ebml::tracks(kTextTrack) + ebml::cluster(10'000, ebml::group(2, 0, 2500, "d"));
    auto cues = read(ebml::header() + ebml::segment(body));
    ASSERT_TRUE(cues) << cues.error();
    EXPECT_EQ(*cues, (Cues{{10, 12.5, "d"}}));
    cues = read(ebml::header() + ebml::segment(info + body));
    ASSERT_TRUE(cues) << cues.error();
    EXPECT_EQ(*cues, (Cues{{1, 1.25, "d"}}));

    cues =
        read(ebml::header() + ebml::segment(ebml::tracks(kTextTrack) +
                                            ebml::cluster(5000, ebml::simple(2, -200, "early"))));
    ASSERT_TRUE(cues) << cues.error();
    EXPECT_DOUBLE_EQ(cues->at(0).start, 4.8);

    // Timecodes at the edge of the range saturate instead of overflowing.
    cues = read(ebml::header() +
                ebml::segment(ebml::tracks(kTextTrack) +
                              ebml::cluster(std::numeric_limits<std::uint64_t>::max(),
                                            ebml::group(2, 32767, ~std::uint64_t{0}, "late"))));
    ASSERT_TRUE(cues) << cues.error();
    ASSERT_EQ(cues->size(), 1u);
    EXPECT_GE(cues->at(0).end, cues->at(0).start);
}

TEST_F(Ebml, CutOffFilesAndOversizedBlocks) {
    std::string first = ebml::cluster(1000, ebml::simple(2, 0, "a"));
    std::string second = ebml::cluster(3000, ebml::simple(2, 0, "b"));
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
        std::string payload = std::string_view(codec) == "S_ASS" ? "1,0,Default,,0,0,0,,Hi" : "Hi";
        auto cues =
            read(ebml::header() + ebml::segment(ebml::tracks(ebml::entry(2, codec)) +
                                                ebml::cluster(0, ebml::simple(2, 0, payload))));
        ASSERT_TRUE(cues) << codec << ": " << cues.error();
        EXPECT_EQ(*cues, (Cues{{0, 5, "Hi"}})) << codec;
    }
    EXPECT_EQ(
        read(ebml::header() + ebml::segment(ebml::tracks(ebml::entry(2, "S_HDMV/PGS")))).error(),
        "Couldn't read the subtitles in this video: This subtitle is made of pictures, so "
        "there are no lines to list");
}

} // namespace
