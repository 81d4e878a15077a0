/*
 * Exercises the cover thumbnails of the music library, from pure arithmetic up to the request
 * handlers. The first tests pin the scaling geometry, size buckets, key format, address parsing
 * and response headers. The next group makes source pictures with ffmpeg, runs them through
 * decoding and thumbnailing, and checks the result with a small JPEG marker reader as well as the
 * memory budget and the refusals. The last group gives each test a fresh library state and follows
 * a cover from song file to key to cached file, including the empty marker files that record a
 * failed picture. It needs an ffmpeg program with the lavfi sources and the libwebp encoder,
 * because a picture that can't be made fails the set-up.
 */
#include "music/art.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "music/commands.hpp"
#include "music/image.hpp"
#include "music/track.hpp"
#include "shell/fake.hpp"
#include "shell/scheme.hpp"
#include "tests/music/fixture.hpp"
#include "tests/support/dispatch.hpp"
#include "tests/support/heap.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_music;
using Ordered = nlohmann::ordered_json;
namespace image = music::image;

// One still picture from an ffmpeg source filter; `options` go before the output path.
bool picture(const std::string& source, const fs::path& out, const std::string& options = "") {
    // ffmpeg does not create missing folders, so the parent has to exist before the command runs.
    fs::create_directories(out.parent_path());
    // The sources are endless, so -frames:v 1 is what ends the run. The source and the path stand
    // in single quotes and so must not contain one; `options` is left unquoted so that "-c:v
    // libwebp" splits into two arguments.
    std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i '" + source + "' -frames:v 1 " +
                          options + " '" + out.string() + "'";
    return std::system(command.c_str()) == 0;
}

// ---- the geometry, buckets, keys and addresses ----

TEST(ArtGeometry, BoxThenCoverThenCentreCrop) {
    // Inputs first, then the expected plan: whether the box step applies, the size after it, the
    // size scaled to cover the square, and the crop offset.
    struct Case {
        int w, h, side;
        bool box;
        int bw, bh, sw, sh, cx, cy;
    };
    // Row one: the box is twice the side, so 3000x2000 shrinks to 640 by 2000*640/3000 = 427.
    // Covering 320 then gives 640*320/427 = 480 by 320, and the crop starts at (480-320)/2 = 80.
    // Sizes round to nearest while offsets round down: 200x700 ends 335 high, and (335-96)/2 gives
    // 119. The 1x5000 row skips the box although its height is far above 192, and keeps its width
    // of 1.
    const Case cases[] = {
        {3000, 2000, 320, true, 640, 427, 480, 320, 80, 0},
        {200, 700, 96, true, 55, 192, 96, 335, 0, 119},
        {500, 300, 320, false, 500, 300, 533, 320, 106, 0},
        {100, 100, 640, false, 100, 100, 640, 640, 0, 0},
        {1, 5000, 96, false, 1, 5000, 96, 480000, 0, 239952},
    };
    for (const auto& c : cases) {
        auto g = image::plan(c.w, c.h, c.side);
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " @" << c.side);
        EXPECT_EQ(g.box, c.box);
        EXPECT_EQ(g.box_width, c.bw);
        EXPECT_EQ(g.box_height, c.bh);
        EXPECT_EQ(g.scaled_width, c.sw);
        EXPECT_EQ(g.scaled_height, c.sh);
        EXPECT_EQ(g.crop_x, c.cx);
        EXPECT_EQ(g.crop_y, c.cy);
    }
}

TEST(ArtKeys, BucketsKeysAndAddresses) {
    // A size goes up to the smallest bucket that holds it, so 96 stays and 97 becomes 320.
    // Anything above 640 gets 640, up to the largest 32-bit value.
    const std::pair<std::uint32_t, unsigned> buckets[] = {
        {0, 96}, {96, 96}, {97, 320}, {320, 320}, {321, 640}, {4294967295u, 640}};
    for (auto [size, bucket] : buckets)
        EXPECT_EQ(music::size_bucket(size), bucket) << size;

    // A key is exactly 16 hex digits in either case; one digit fewer, one more, or a letter past f
    // makes it invalid.
    EXPECT_TRUE(music::is_cover_key("0123456789abcdef"));
    EXPECT_TRUE(music::is_cover_key("0123456789ABCDEF"));
    EXPECT_FALSE(music::is_cover_key("0123456789abcde"));
    EXPECT_FALSE(music::is_cover_key("0123456789abcdef0"));
    EXPECT_FALSE(music::is_cover_key("0123456789abcdeg"));

    const std::string k = "0123456789abcdef";
    struct Case {
        std::string uri;
        std::string key;
        std::uint32_t size;
    };
    // A size that is missing, not a number, negative or too large for 32 bits falls back to 320,
    // so 4294967296 gives 320 while 4294967295 is kept. A leading plus is accepted, a query is cut
    // off and never read as a size, and later path parts are ignored. The host is not compared,
    // but without a scheme or a path the key is empty.
    const Case cases[] = {
        {"voduzer://art/" + k, k, 320},
        {"voduzer://art/" + k + "/", k, 320},
        {"voduzer://art/" + k + "/abc", k, 320},
        {"voduzer://art/" + k + "/-1", k, 320},
        {"voduzer://art/" + k + "/4294967296", k, 320},
        {"voduzer://art/" + k + "/4294967295", k, 4294967295u},
        {"voduzer://art/" + k + "/+96", k, 96},
        {"voduzer://art/" + k + "/+", k, 320},
        {"voduzer://art/" + k + "/96?v=2", k, 96},
        {"voduzer://art/" + k + "?s=96", k, 320},
        {"voduzer://other-host/" + k + "/640/x", k, 640},
        {"voduzer://art", "", 320},
        {"art/" + k + "/96", "", 320},
    };
    for (const auto& c : cases) {
        auto request = music::parse_art_uri(c.uri);
        EXPECT_EQ(request.key, c.key) << c.uri;
        EXPECT_EQ(request.size, c.size) << c.uri;
    }
}

TEST(ArtScheme, HeaderSets) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    auto found = music::art_found("jpeg");
    EXPECT_EQ(found.status, 200);
    // The comparison is of an ordered list, so the order of the headers counts as well as their
    // values. A found cover may be cached for good, whereas a missing one must not be stored,
    // since a later request can succeed.
    EXPECT_EQ(found.headers, (Headers{{"Access-Control-Allow-Origin", "*"},
                                      {"Content-Type", "image/jpeg"},
                                      {"Cache-Control", "public, max-age=31536000, immutable"}}));
    EXPECT_EQ(found.body, "jpeg");
    auto missing = music::art_missing();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.content_type, "");
    EXPECT_EQ(missing.headers,
              (Headers{{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}}));
    EXPECT_TRUE(missing.body.empty());
}

// ---- the thumbnail's JPEG, marker by marker ----

struct JpegInfo {
    // The flags stay false until their marker is met, so a file without a frame header fails on
    // sof0 and on its zero size.
    bool sof0 = false, other_sof = false, app1 = false, app2 = false;
    int width = 0, height = 0, components = 0;
    // Starts true and can only be cleared, once any component's sampling factors differ from 1x1.
    // It says nothing unless sof0 is also set.
    bool full_resolution = true;
    // True when the JFIF header gives equal, non-zero horizontal and vertical densities.
    bool jfif_square = false;
    std::map<int, std::vector<int>> tables;    // quantisation tables in zigzag order
    std::map<int, std::string> huffman_counts; // class<<4|id -> its 16 counts
    std::map<int, std::string> huffman_values;
};

// Walks the header segments of a JPEG and records what expect_thumbnail compares. Reads go through
// at(), so a segment that claims more bytes than the file has throws and fails the test instead of
// reading past the end.
JpegInfo parse_jpeg(const std::string& b) {
    JpegInfo info;
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(b.at(i)); };
    auto u16 = [&](std::size_t i) { return u8(i) << 8 | u8(i + 1); };
    EXPECT_EQ(u16(0), 0xFFD8);
    std::size_t i = 2;
    // Each segment is a two-byte marker followed by a two-byte length. The walk has to stop at the
    // start of scan (0xFFDA), because the compressed data after it has no lengths to step over.
    while (i + 4 <= b.size()) {
        int marker = u16(i);
        if (marker == 0xFFDA)
            break;
        // The length counts its own two bytes but not the marker, so the payload starts at i + 4
        // and the next marker is at i + 2 + length. With i = 2 and a length of 16, the payload is
        // bytes 6 to 19 and the next marker is at 20.
        std::size_t length = u16(i + 2), s = i + 4, end = i + 2 + length;
        // The explicit length of 5 keeps the terminating NUL of the identifier in the comparison.
        // The densities follow it, after two version bytes and one unit byte.
        if (marker == 0xFFE0 && b.compare(s, 5, std::string("JFIF\0", 5)) == 0)
            info.jfif_square = u16(s + 8) == u16(s + 10) && u16(s + 8) > 0;
        info.app1 |= marker == 0xFFE1;
        info.app2 |= marker == 0xFFE2;
        // The frame header holds the precision, the height before the width, the component count,
        // and then three bytes for each component. The middle one of the three is the sampling,
        // where 0x11 means no subsampling.
        if (marker == 0xFFC0) {
            info.sof0 = true;
            info.height = u16(s + 1);
            info.width = u16(s + 3);
            info.components = u8(s + 5);
            for (int c = 0; c < info.components; ++c)
                info.full_resolution &= u8(s + 6 + c * 3 + 1) == 0x11;
        } else if (marker >= 0xFFC1 && marker <= 0xFFCF && marker != 0xFFC4 && marker != 0xFFC8 &&
                   marker != 0xFFCC) {
            // C4, C8 and CC lie inside the range of frame markers but do not start a frame: C4,
            // for example, defines Huffman tables and occurs in ordinary baseline files.
            info.other_sof = true;
        }
        // One segment may hold several tables, each an id byte and 64 entries, hence the step of
        // 65. A table defined twice is appended to, not replaced, so it would have 128 entries and
        // fail the comparison.
        for (std::size_t p = s; marker == 0xFFDB && p < end; p += 65) {
            EXPECT_EQ(u8(p) >> 4, 0); // 8-bit entries
            auto& t = info.tables[u8(p) & 15];
            for (int k = 0; k < 64; ++k)
                t.push_back(u8(p + 1 + k));
        }
        // These tables vary in length: an id byte, 16 counts of codes by code length, then as many
        // values as the counts add up to. The step is therefore 17 + total; with 12 values, the
        // next table begins 29 bytes on.
        for (std::size_t p = s; marker == 0xFFC4 && p < end;) {
            int id = u8(p);
            std::string counts = b.substr(p + 1, 16);
            std::size_t total = 0;
            for (unsigned char c : counts)
                total += c;
            info.huffman_counts[id] = counts;
            info.huffman_values[id] = b.substr(p + 17, total);
            p += 17 + total;
        }
        i = end;
    }
    return info;
}

// Maps a position in zigzag order to its row * 8 + column. Position 2, for example, is entry 8,
// the first column of the second row.
constexpr std::array<int, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Annex K's base tables are written here row by row, unlike the zigzag order in which a file
// stores them.
constexpr std::array<int, 64> kLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The table a baseline encoder derives for quality 86, in file order so that it compares directly
// with parse_jpeg's result. From 50 upward the scale is 200 - 2 * quality, here 28 percent,
// rounded to nearest: 16 becomes (448 + 50) / 100 = 4 and 99 becomes 28.
std::vector<int> quality86(const std::array<int, 64>& natural) {
    std::vector<int> out;
    for (int k = 0; k < 64; ++k)
        out.push_back(std::clamp((natural[kZigzag[k]] * 28 + 50) / 100, 1, 255));
    return out;
}

// The full contract for a thumbnail: a baseline, square, three-component JPEG without subsampling
// or APP1 and APP2 segments, with the quality 86 tables and the standard Huffman tables. The
// checks don't stop at the first failure, and a table that is absent reads as empty and so fails
// as a mismatch.
void expect_thumbnail(const std::string& jpeg, int side) {
    auto info = parse_jpeg(jpeg);
    EXPECT_TRUE(info.sof0);
    EXPECT_FALSE(info.other_sof);
    EXPECT_EQ(info.width, side);
    EXPECT_EQ(info.height, side);
    EXPECT_EQ(info.components, 3);
    EXPECT_TRUE(info.full_resolution);
    EXPECT_TRUE(info.jfif_square);
    EXPECT_FALSE(info.app1);
    EXPECT_FALSE(info.app2);
    EXPECT_EQ(info.tables[0], quality86(kLuminance));
    EXPECT_EQ(info.tables[1], quality86(kChrominance));
    // Annex K's tables: their code counts and the first values.
    const std::string dc_l("\0\1\5\1\1\1\1\1\1\0\0\0\0\0\0\0", 16);
    // The lengths are given explicitly because the counts contain NUL bytes, which would otherwise
    // end the strings. The luminance DC counts add up to 12, the number of values compared below.
    const std::string dc_c("\0\3\1\1\1\1\1\1\1\1\1\0\0\0\0\0", 16);
    const std::string ac_l("\0\2\1\3\3\2\4\3\5\5\4\4\0\0\1\x7d", 16);
    const std::string ac_c("\0\2\1\2\4\4\3\4\7\5\4\4\0\1\2\x77", 16);
    EXPECT_EQ(info.huffman_counts[0x00], dc_l);
    EXPECT_EQ(info.huffman_counts[0x01], dc_c);
    EXPECT_EQ(info.huffman_counts[0x10], ac_l);
    EXPECT_EQ(info.huffman_counts[0x11], ac_c);
    EXPECT_EQ(info.huffman_values[0x00], std::string("\0\1\2\3\4\5\6\7\x8\x9\xa\xb", 12));
    EXPECT_TRUE(info.huffman_values[0x10].starts_with(
        std::string("\x01\x02\x03\x00\x04\x11\x05\x12\x21\x31\x41\x06\x13\x51\x61\x07", 16)));
    EXPECT_TRUE(info.huffman_values[0x11].starts_with(
        std::string("\x00\x01\x02\x03\x11\x04\x05\x21\x31\x06\x12\x41\x51\x07\x61\x71", 16)));
}

class ArtImages : public ::testing::Test {
  protected:
    // Runs once for the suite, since each picture costs an ffmpeg process. The set covers a
    // reduced JPEG, a tall PNG, a WebP that must be enlarged for the 640 bucket, a grey JPEG and a
    // transparent PNG. Tests may add files to the folder but must leave these five as they are.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ASSERT_TRUE(picture("testsrc=s=3000x2000", *dir_ / "wide.jpg"));
        ASSERT_TRUE(picture("testsrc=s=200x700", *dir_ / "tall.png"));
        ASSERT_TRUE(picture("testsrc=s=500x300", *dir_ / "small.webp", "-c:v libwebp"));
        ASSERT_TRUE(picture("color=c=gray:s=300x300", *dir_ / "grey.jpg", "-pix_fmt gray"));
        // Red under fully transparent pixels: the colour must survive the alpha's removal.
        ASSERT_TRUE(picture("color=c=red@0.0:s=64x64,format=rgba", *dir_ / "clear.png"));
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string bytes(const std::string& name) { return read_text(*dir_ / name); }
    static TempDir* dir_;
};
TempDir* ArtImages::dir_ = nullptr;

TEST_F(ArtImages, EveryBucketIsABaselineQuality86Jpeg) {
    for (const char* name : {"wide.jpg", "tall.png", "small.webp", "grey.jpg", "clear.png"}) {
        for (int side : {96, 320, 640}) {
            SCOPED_TRACE(testing::Message() << name << " @" << side);
            auto jpeg = image::thumbnail(bytes(name), side);
            ASSERT_TRUE(jpeg);
            expect_thumbnail(*jpeg, side);
        }
    }
}

TEST_F(ArtImages, ColoursUnderTransparencyAndGreyStayAsTheyAre) {
    auto decoded = image::decode(*image::thumbnail(bytes("clear.png"), 96));
    ASSERT_TRUE(decoded);
    // The pixel at row 48, column 48: rows are 96 pixels of three bytes with no padding. The
    // centre avoids edge effects, and the loose limits allow for JPEG loss.
    const auto* centre = &decoded->picture.pixels[(48 * 96 + 48) * 3];
    EXPECT_GT(centre[0], 230);
    EXPECT_LT(centre[1], 25);
    EXPECT_LT(centre[2], 25);

    auto grey = image::decode(*image::thumbnail(bytes("grey.jpg"), 96));
    ASSERT_TRUE(grey);
    const auto* g = &grey->picture.pixels[(48 * 96 + 48) * 3];
    EXPECT_NEAR(g[0], 128, 6);
    // Equal channels matter more than the exact level, so they get the tighter tolerance: a colour
    // cast fails even where the brightness is right.
    EXPECT_NEAR(g[1], g[0], 2);
    EXPECT_NEAR(g[2], g[0], 2);
}

TEST_F(ArtImages, ReducedJpegDecodeStaysAboveTheBoxTarget) {
    // 3000x2000 for 96 px: the box target is 288x192, so 1/8 (375x250) is allowed.
    auto decoded = image::decode(bytes("wide.jpg"), 96);
    ASSERT_TRUE(decoded);
    // The outer width stays that of the original picture, while the inner picture has the size
    // actually decoded.
    EXPECT_EQ(decoded->width, 3000);
    EXPECT_EQ(decoded->picture.width, 375);
    EXPECT_EQ(decoded->picture.height, 250);
    // For 640 px the target is 1280x853: only 1/2 (1500x1000) keeps both sides above it.
    auto large = image::decode(bytes("wide.jpg"), 640);
    EXPECT_EQ(large->picture.width, 1500);
    // Without a side there is no target to shrink towards, so the picture is decoded at full size.
    EXPECT_EQ(image::decode(bytes("wide.jpg"))->picture.width, 3000);
}

// A progressive JPEG of `rgb`, as cameras and editors write them.
std::string progressive_jpeg(const image::Rgb& rgb) {
    tjhandle tj = tjInitCompress();
    // Starting from null makes tjCompress2 allocate the output itself. That buffer must go back
    // through tjFree, and only after its bytes have been copied into the string.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means tightly packed rows. A failure comes back as an empty string, which
    // callers must check for.
    const int failed = tjCompress2(tj, rgb.pixels.data(), rgb.width, 0, rgb.height, TJPF_RGB, &out,
                                   &size, TJSAMP_420, 80, TJFLAG_PROGRESSIVE);
    std::string bytes = failed == 0 ? std::string(reinterpret_cast<char*>(out), size) : "";
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

TEST_F(ArtImages, DecodeBytesComeFromTheHeader) {
    // Two RGB buffers of the final square: for 96 that is 2 * 96 * 96 * 3 = 55,296 bytes.
    auto square = [](std::uint64_t side) { return 2 * side * side * 3; };
    const std::string progressive = progressive_jpeg(image::decode(bytes("wide.jpg"))->picture);
    ASSERT_FALSE(progressive.empty());
    struct Case {
        std::string name, bytes;
        int side;
        std::uint64_t expected;
    };
    // Each row counts the bytes per decoded pixel, then adds the final square. At 1/8 the wide
    // JPEG needs 375 * 250 * 6 = 562,500, in all 617,796 bytes. The progressive one adds 6 bytes
    // for each pixel of the full 3000x2000, because its coefficients don't shrink with the decoded
    // size. RGBA adds 4 bytes to the 6, and data without a known header counts as 0.
    const Case cases[] = {
        {"a JPEG decoded at 1/8", bytes("wide.jpg"), 96, 375 * 250 * 6 + square(96)},
        {"a JPEG decoded at 1/2", bytes("wide.jpg"), 640, 1500 * 1000 * 6 + square(640)},
        {"a progressive JPEG keeps its coefficients", progressive, 96,
         375 * 250 * 6 + 3000 * 2000 * 6 + square(96)},
        {"RGBA, then RGB", bytes("tall.png"), 96, 200 * 700 * 10 + square(96)},
        {"lossy WebP", bytes("small.webp"), 320, 500 * 300 * 6 + square(320)},
        {"no header", "GIF89a", 96, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(image::thumbnail_bytes(c.bytes, c.side), c.expected) << c.name;
}

// Eight large covers decoded at once, as a grid of albums fills: the pixel buffers they hold
// together stay within the decode budget (sampled on the real heap).
TEST_F(ArtImages, ConcurrentDecodesStayWithinTheBudget) {
    ASSERT_TRUE(picture("testsrc=s=3000x3000", *dir_ / "large.png"));
    const std::string large = bytes("large.png");
    const std::uint64_t one = image::thumbnail_bytes(large, 640);
    // These two limits tie the picture's size to the budget: if the budget changes so that one or
    // three fit, the test no longer shows two decodes sharing it, and the picture needs another
    // size.
    ASSERT_LE(one * 2, image::kDecodeBudget); // two fit at once, three do not
    ASSERT_GT(one * 3, image::kDecodeBudget);
    testheap::Peak heap;
    std::vector<std::future<bool>> jobs;
    for (int i = 0; i < 8; ++i)
        jobs.push_back(std::async(std::launch::async,
                                  [&] { return image::thumbnail(large, 640).has_value(); }));
    int made = 0;
    // Collecting every result first makes sure that all eight decodes have ended before the heap
    // peak and the budget counts are read.
    for (auto& job : jobs)
        made += job.get() ? 1 : 0;
    const std::uint64_t peak = heap.stop();
    EXPECT_EQ(made, 8);
    const auto counts = image::budget_counts();
    // Zero here shows that each decode gave back what it had reserved. The peak must reach at
    // least one decode's share, or the budget was never charged at all.
    EXPECT_EQ(counts.in_use, 0u);
    EXPECT_LE(counts.peak, image::kDecodeBudget);
    EXPECT_GE(counts.peak, one);
    // Eight at once would hold about eight times `one`; the budget lets two run together.
    EXPECT_LE(peak, image::kDecodeBudget) << "peak heap " << (peak >> 20) << " MiB";
    std::printf("8 decodes of a 3000x3000 PNG: peak heap %llu MiB, budget peak %llu MiB\n",
                static_cast<unsigned long long>(peak >> 20),
                static_cast<unsigned long long>(counts.peak >> 20));
}

TEST_F(ArtImages, APictureAboveTheWholeBudgetStillDecodesAlone) {
    ASSERT_TRUE(picture("color=c=blue:s=6000x5000", *dir_ / "huge.png"));
    const std::string huge = bytes("huge.png");
    // The picture must cost more than the whole budget, or the case under test does not arise.
    // Waiting for enough room would then never end, so it has to be let through another way.
    ASSERT_GT(image::thumbnail_bytes(huge, 320), image::kDecodeBudget);
    auto small =
        std::async(std::launch::async, [&] { return image::thumbnail(bytes("tall.png"), 96); });
    auto jpeg = image::thumbnail(huge, 320);
    ASSERT_TRUE(jpeg);
    expect_thumbnail(*jpeg, 320);
    // The small decode runs at the same time and must finish too, whichever of the two gets the
    // budget first.
    EXPECT_TRUE(small.get());
    EXPECT_EQ(image::budget_counts().in_use, 0u);
}

// A progressive JPEG whose last scan is repeated `times` times, as an attacker writes it.
std::string repeated_last_scan(const std::string& jpeg, int times) {
    // Entropy-coded data stuffs a zero after each 0xFF, so these byte pairs are found only as real
    // markers. The text before the end marker already has the scan once, so the loop starts at 1.
    // A file of s scans ends up with s - 1 + times; `times` = limit - s + 2 therefore gives
    // exactly one scan over the limit.
    const auto last = jpeg.rfind("\xFF\xDA");
    const auto end = jpeg.rfind("\xFF\xD9");
    std::string out = jpeg.substr(0, end);
    for (int i = 1; i < times; ++i)
        out += jpeg.substr(last, end - last);
    return out + "\xFF\xD9";
}

// A thousand scans are refused from the count, before any decoding, and a normal cover asked
// right after it is made. Before, the scans were decoded one by one (with a warning that
// passed) while the cover waited its turn.
TEST_F(ArtImages, AThousandScanJpegIsRefusedAndOthersGoOn) {
    // The picture is decoded at 375x250 first, which keeps a thousand copies of its last scan
    // small.
    const auto picture = image::decode(bytes("wide.jpg"), 96)->picture;
    const std::string progressive = progressive_jpeg(picture);
    ASSERT_FALSE(progressive.empty());
    const int scans = image::jpeg_scan_count(progressive, 1000);
    EXPECT_GT(scans, 1);
    EXPECT_LE(scans, image::kMaxJpegScans);
    ASSERT_TRUE(image::decode(progressive)); // what encoders write still decodes
    const std::string hostile = repeated_last_scan(progressive, 1000);
    // The last scan is there 1000 times in place of once, which adds 999.
    EXPECT_EQ(image::jpeg_scan_count(hostile, 2000), scans + 999);
    auto refused = std::async(std::launch::async, [&] { return image::thumbnail(hostile, 320); });
    auto cover =
        std::async(std::launch::async, [&] { return image::thumbnail(bytes("wide.jpg"), 320); });
    EXPECT_FALSE(refused.get());
    ASSERT_TRUE(cover.get());
    // A refused picture counts as 0 bytes, the same answer as for data without a header.
    EXPECT_EQ(image::thumbnail_bytes(hostile, 320), 0u);
    // One scan over the limit is refused; a truncated file is too, where a warning used to pass.
    EXPECT_FALSE(image::decode(repeated_last_scan(progressive, image::kMaxJpegScans - scans + 2)));
    EXPECT_FALSE(image::decode(bytes("wide.jpg").substr(0, bytes("wide.jpg").size() / 2)));
    EXPECT_EQ(image::budget_counts().in_use, 0u);
}

TEST_F(ArtImages, RefusesOversizedAndCorruptPictures) {
    // The frame header's size changed to 10000x10000: refused before any pixel is decoded.
    std::string big = bytes("grey.jpg");
    auto sof = big.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // After the marker come two length bytes and one precision byte, so the height is at offsets 5
    // and 6 and the width at 7 and 8, high byte first. 10000 is 0x2710, stored as 0x27 and 0x10.
    big[sof + 5] = big[sof + 7] = static_cast<char>(10000 >> 8);
    big[sof + 6] = big[sof + 8] = static_cast<char>(10000 & 0xFF);
    EXPECT_FALSE(image::decode(big));
    EXPECT_FALSE(image::decode("\xFF\xD8\xFF\xE0garbage"));
    // Forty bytes hold the PNG signature (8) and the whole header chunk (25), so the size can be
    // read but the image data is missing.
    EXPECT_FALSE(image::decode(bytes("tall.png").substr(0, 40)));
    EXPECT_FALSE(image::decode("RIFF\0\0\0\0WEBPVP8 "));
    EXPECT_FALSE(image::decode("GIF89a"));
    EXPECT_FALSE(image::decode(""));
}

// ---- the cache with a real library state ----

class ArtCache : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared_ = new TempDir;
        ASSERT_TRUE(plain_mp3(*shared_ / "plain.mp3", 0.3));
        ASSERT_TRUE(picture("testsrc=s=400x300", *shared_ / "cover.jpg"));
    }
    static void TearDownTestSuite() { delete shared_; }
    // Each test gets its own folder and state, so markers and thumbnails never carry over between
    // tests. The state is managed by the app and fetched back from it, so that the direct calls,
    // the address handler and the commands share one instance.
    void SetUp() override {
        fs::create_directories(dir / "data" / "music" / "art");
        app.states().manage(std::make_shared<music::MusicState>(dir / "data" / "music"));
        state = app.state<music::MusicState>();
        dispatcher = std::make_unique<lib::Dispatcher>(app);
        dispatcher->bind(music::kCommands);
        dispatcher->bind(playlists::kCommands);
    }
    // A song with the given embedded picture, or none; read as music_read_files reads it.
    music::Song song(const fs::path& path, const std::optional<std::string>& embedded) {
        std::vector<std::string> frames;
        if (embedded)
            frames.push_back(picture_frame(3, *embedded));
        wrap(*shared_ / "plain.mp3", path, frames.empty() ? "" : id3v2(frames));
        // Reading through the shared state is what lets art_file find the song by its key
        // afterwards.
        auto songs = music::read_files(state.get(), {path.string()});
        EXPECT_EQ(songs.size(), 1u);
        // The check above doesn't stop the helper, so at() turns an empty result into an exception
        // rather than an invalid read.
        return songs.at(0);
    }
    fs::path art() const { return dir / "data" / "music" / "art"; }
    // The cover key the library reads for a song file, from a state of its own.
    std::optional<std::string> song_key(const fs::path& path) {
        // A separate state keeps this read from making the song known to `state`, which
        // song_cover_file must manage without.
        music::MusicState other(dir / "other");
        auto songs = music::read_files(&other, {path.string()});
        return songs.size() == 1 ? songs[0].art : std::nullopt;
    }
    std::string cover() const { return read_text(*shared_ / "cover.jpg"); }

    // Members are destroyed in reverse order: the dispatcher goes before the app it was built on,
    // and the folder goes last, after the objects that use files in it.
    TempDir dir;
    shell::FakeApp app;
    std::shared_ptr<music::MusicState> state;
    std::unique_ptr<lib::Dispatcher> dispatcher;
    static TempDir* shared_;
};
TempDir* ArtCache::shared_ = nullptr;

TEST_F(ArtCache, EmbeddedAndFolderCoversAtEveryBucket) {
    auto embedded = song(dir / "a" / "one.mp3", cover());
    fs::create_directories(dir / "b");
    fs::copy_file(*shared_ / "cover.jpg", dir / "b" / "Folder.JPG");
    auto folder = song(dir / "b" / "two.mp3", std::nullopt);
    ASSERT_TRUE(embedded.art && folder.art);
    // Both songs use the same image bytes, so the key can't depend on the picture's content alone.
    EXPECT_NE(*embedded.art, *folder.art);
    for (const auto& key : {*embedded.art, *folder.art}) {
        // The requested sizes sit below, on and above the buckets, while the file name must carry
        // the bucket: a request for 50 is stored as -96 and one for 1000 as -640.
        for (auto [size, bucket] : {std::pair{50u, 96}, {320u, 320}, {1000u, 640}}) {
            auto file = music::art_file(*state, key, size);
            ASSERT_TRUE(file);
            EXPECT_EQ(*file, art() / (key + "-" + std::to_string(bucket) + ".jpg"));
            expect_thumbnail(read_text(*file), bucket);
        }
    }
    // A hit reads nothing: the song's file may be gone.
    fs::remove(dir / "a" / "one.mp3");
    EXPECT_TRUE(music::art_file(*state, *embedded.art, 96));
}

// A song opened on its own (not in the library) gets the cover the library would give it, in
// the same cache, and the folder image wins over the embedded picture as in the library.
TEST_F(ArtCache, ASongOutsideTheLibraryGetsTheLibrarysCover) {
    const auto embedded = dir / "own" / "one.mp3";
    const auto beside = dir / "folder" / "two.mp3";
    const auto bare = dir / "bare" / "three.mp3";
    fs::create_directories(dir / "own");
    fs::create_directories(dir / "folder");
    fs::create_directories(dir / "bare");
    fs::copy_file(*shared_ / "cover.jpg", dir / "folder" / "cover.jpg");
    // The embedded picture differs from the folder's cover.jpg, so the two sources give different
    // thumbnails.
    ASSERT_TRUE(picture("color=c=red:s=64x64", dir / "folder" / "small.png"));
    wrap(*shared_ / "plain.mp3", embedded, id3v2({picture_frame(3, cover())}));
    wrap(*shared_ / "plain.mp3", beside,
         id3v2({picture_frame(3, read_text(dir / "folder" / "small.png"))}));
    wrap(*shared_ / "plain.mp3", bare, "");

    for (const auto& path : {embedded, beside}) {
        auto file = music::song_cover_file(*state, path, 320);
        ASSERT_TRUE(file) << path;
        // The library's own key for the song, read afterwards, names the same thumbnail.
        auto key = song_key(path);
        ASSERT_TRUE(key) << path;
        EXPECT_EQ(*file, art() / (*key + "-320.jpg"));
        expect_thumbnail(read_text(*file), 320);
        int calls = 0;
        // Takes the place of the decoder and counts its calls; zero calls show that the answer
        // came from the cached file.
        auto counting = [&](std::string_view, int) -> std::optional<std::string> {
            ++calls;
            return std::nullopt;
        };
        EXPECT_EQ(music::song_cover_file(*state, path, 320, counting), file) << "cached";
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(read_text(*music::song_cover_file(*state, beside, 320)),
              read_text(*music::art_file(*state, *song_key(beside), 320)));

    EXPECT_FALSE(music::song_cover_file(*state, bare, 320));
    EXPECT_FALSE(music::song_cover_file(*state, dir / "gone.mp3", 320));
    std::size_t files = 0;
    // Only .jpg files are counted, so a marker left for a failed picture would not disturb the
    // total.
    for (const auto& entry : fs::directory_iterator(art()))
        files += entry.path().extension() == ".jpg" ? 1 : 0;
    EXPECT_EQ(files, 2u) << "one thumbnail per cover, none for a song without a picture";
}

TEST_F(ArtCache, MarkerRules) {
    // A picture that does not decode: the marker, then no further reading of the song.
    auto corrupt = song(dir / "c" / "bad.mp3", std::string("\xFF\xD8\xFF\xE0not a jpeg"));
    ASSERT_TRUE(corrupt.art);
    EXPECT_FALSE(music::art_file(*state, *corrupt.art, 320));
    EXPECT_TRUE(fs::exists(art() / (*corrupt.art + ".none")));
    EXPECT_EQ(fs::file_size(art() / (*corrupt.art + ".none")), 0u);
    int calls = 0;
    auto counting = [&](std::string_view, int) -> std::optional<std::string> {
        ++calls;
        return std::nullopt;
    };
    // The marker belongs to the key, not to a size: the failure at 320 also answers the request
    // for 640 without calling the decoder.
    EXPECT_FALSE(music::art_file(*state, *corrupt.art, 640, counting));
    EXPECT_EQ(calls, 0);

    // An unknown key or a malformed one: nothing, and no file.
    EXPECT_FALSE(music::art_file(*state, "00000000000000ff", 320));
    EXPECT_FALSE(music::art_file(*state, "not-a-key", 320));
    EXPECT_FALSE(fs::exists(art() / "00000000000000ff.none"));

    // A failed write (the thumbnail's path is a folder with a file in it): no marker, and the
    // next request tries again.
    auto good = song(dir / "d" / "good.mp3", cover());
    fs::create_directories(art() / (*good.art + "-320.jpg") / "x");
    EXPECT_FALSE(music::art_file(*state, *good.art, 320));
    EXPECT_FALSE(fs::exists(art() / (*good.art + ".none")));
    // The obstacle has to go before the retry, which then succeeds only because the failed write
    // left no marker.
    fs::remove_all(art() / (*good.art + "-320.jpg"));
    EXPECT_TRUE(music::art_file(*state, *good.art, 320));
}

TEST_F(ArtCache, AnUnreadableSongLeavesNoMarker) {
    auto unplugged = song(dir / "f" / "away.mp3", cover());
    ASSERT_TRUE(unplugged.art);
    fs::rename(dir / "f", dir / "f-away"); // the drive is gone for a moment
    EXPECT_FALSE(music::art_file(*state, *unplugged.art, 320));
    EXPECT_FALSE(fs::exists(art() / (*unplugged.art + ".none")));
    // Renaming the parent folder leaves the song file itself unchanged, so the key read before
    // still matches once the folder is back.
    fs::rename(dir / "f-away", dir / "f");
    EXPECT_TRUE(music::art_file(*state, *unplugged.art, 320));
}

TEST_F(ArtCache, AChangedFolderCoverNoLongerMatchesItsKey) {
    fs::create_directories(dir / "e");
    fs::copy_file(*shared_ / "cover.jpg", dir / "e" / "cover.jpg");
    auto before = song(dir / "e" / "song.mp3", std::nullopt);
    ASSERT_TRUE(before.art);
    // Only the modification time moves, not the content, which shows that the time is part of what
    // the key stands for.
    fs::last_write_time(dir / "e" / "cover.jpg",
                        fs::last_write_time(dir / "e" / "cover.jpg") + std::chrono::hours(1));
    // The song's own file has no picture: the old key gets the marker.
    EXPECT_FALSE(music::art_file(*state, *before.art, 320));
    EXPECT_TRUE(fs::exists(art() / (*before.art + ".none")));
}

TEST_F(ArtCache, AllocationFailureLeavesNoMarkerAndTheGateNeverOverflows) {
    auto key = *song(dir / "f" / "song.mp3", cover()).art;
    std::atomic<int> calls{0};
    auto failing = [&](std::string_view, int) -> std::optional<std::string> {
        ++calls;
        // The pause makes the 64 requests overlap, so that they press against the gate's limit
        // instead of passing one by one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The counter is shared and read after the pause, so which thread throws which exception
        // is not fixed. An allocation failure is expected to come back as no file, while the other
        // error may reach the caller.
        if (calls % 2)
            throw std::bad_alloc();
        throw std::runtime_error("decoder fault");
    };
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < 64; ++i)
        jobs.push_back(std::async(std::launch::async, [&] {
            try {
                EXPECT_FALSE(music::art_file(*state, key, 320, failing));
            } catch (const std::runtime_error&) {
            }
        }));
    for (auto& job : jobs)
        job.wait();
    // All 64 requests are for the same key, so 64 calls mean that no failure was remembered for
    // the next request.
    EXPECT_EQ(calls, 64);
    auto counts = music::gate_counts();
    EXPECT_GE(counts.limit, 1u);
    EXPECT_LE(counts.peak, counts.limit);
    // Zero shows that a slot is given back even when the decoder throws; a lost slot would narrow
    // the gate for good.
    EXPECT_EQ(counts.running, 0u);
    EXPECT_FALSE(fs::exists(art() / (key + ".none")));
    EXPECT_TRUE(music::art_file(*state, key, 320));
}

TEST_F(ArtCache, TheSchemeAndTheCommand) {
    auto key = *song(dir / "g" / "song.mp3", cover()).art;
    // Turns the callback into a plain return value. The promise lives in this frame, which is kept
    // until the answer arrives; a handler that never answers would block here, and a second answer
    // would throw.
    auto serve = [&](const std::string& uri) {
        std::promise<shell::SchemeResponse> answer;
        shell::SchemeResponder responder(
            [&](shell::SchemeResponse response) { answer.set_value(std::move(response)); });
        music::serve_art(app, uri, responder);
        return answer.get_future().get();
    };
    auto found = serve("voduzer://art/" + key + "/96");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, read_text(art() / (key + "-96.jpg")));
    EXPECT_EQ(serve("voduzer://art/00000000000000ff/96").status, 404);
    EXPECT_EQ(serve("voduzer://art/").status, 404);

    // No size is passed, so the command falls back to the 320 bucket.
    auto file = testcall::call<Ordered>(*dispatcher, "music_art_file", {{"key", key}});
    ASSERT_TRUE(file.ok) << file.error;
    EXPECT_EQ(file.value, (art() / (key + "-320.jpg")).string());
    auto none = testcall::call<Ordered>(*dispatcher, "music_art_file", {{"key", "zz"}});
    // A malformed key is not an error for the command: the call succeeds with a null value.
    ASSERT_TRUE(none.ok);
    EXPECT_TRUE(none.value.is_null());
}

TEST_F(ArtCache, AKeyFromTheIndexIsFoundAfterTheLoad) {
    auto scanned = song(dir / "h" / "song.mp3", cover());
    fs::path music_dir = dir / "data2" / "music";
    // The fresh state never reads the song through read_files, so the index file is its only
    // source for the key. The lookup comes straight after construction and still has to find the
    // song.
    write_text(music_dir / "index.json", music::index_text({scanned}));
    music::MusicState fresh(music_dir);
    auto file = music::art_file(fresh, *scanned.art, 96);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parent_path(), music_dir / "art");
}

} // namespace
