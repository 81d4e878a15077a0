// The export's pure rules: numbers, option texts, encoder choice, cache checks, names.
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "clip/clip.hpp"
#include "clip/numbers.hpp"
#include "tests/clip/media.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clip::ClipMode;

// The first pair with a matching name wins. A missing name gives a marker text and not an empty
// string, so an option that was never set stays distinguishable from one set to "".
std::string value_of(const mpv::Options& options, const std::string& name) {
    for (const auto& [n, v] : options)
        if (n == name)
            return v;
    return "<absent>";
}

// Casting a double outside the 64-bit range to an integer is undefined in C++, so the helpers
// settle on a value first: NaN becomes 0, and a number that is too large or too small becomes the
// nearest limit.
TEST(ClipNumbers, SaturateInsteadOfOverflowing) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(clip::saturating_i64(std::nan("")), 0);
    EXPECT_EQ(clip::saturating_i64(1e300), kMax);
    EXPECT_EQ(clip::saturating_i64(-1e300), std::numeric_limits<std::int64_t>::min());
    // This is 2^63, one above the largest int64. The limit itself has no exact double and rounds
    // up to this value, so a check written as "greater than max" would let it through to the cast.
    EXPECT_EQ(clip::saturating_i64(9223372036854775808.0), kMax);
    // Halves round away from zero, on both sides of it.
    EXPECT_EQ(clip::rounded_i64(2.5), 3);
    EXPECT_EQ(clip::rounded_i64(-2.5), -3);
    const auto now = std::chrono::steady_clock::now();
    // Adding this many seconds to a clock that counts in finer ticks would overflow, so the sum
    // stops at the clock's last time point.
    EXPECT_EQ(clip::saturating_after(now, kMax), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(clip::saturating_after(now, 5), now + 5s);
}

TEST(ClipOptions, TextsOfTheRange) {
    EXPECT_EQ(clip::fixed3(12.5), "12.500");
    EXPECT_EQ(clip::fixed3(3.14159), "3.142");
    const auto enc = clip::encode_options("/o.mp4", 10, 25.25);
    EXPECT_EQ(value_of(enc, "o"), "/o.mp4");
    EXPECT_EQ(value_of(enc, "start"), "10.000");
    EXPECT_EQ(value_of(enc, "end"), "25.250");
    EXPECT_EQ(value_of(enc, "hr-seek"), "yes");
    // For 100 MiB the cap is 164 MiB, 64 MiB more than the argument. With no value, or with 3 GiB,
    // it is 3 GiB, so the extra room does not lift it past that bound.
    const auto copy = clip::copy_options(10, 25.25, clip::cache_cap(100ull << 20));
    EXPECT_EQ(value_of(copy, "start"), "10.000");
    EXPECT_EQ(value_of(copy, "demuxer-readahead-secs"), "25");
    EXPECT_EQ(value_of(copy, "demuxer-max-bytes"), std::to_string(164ull << 20));
    EXPECT_EQ(clip::cache_cap(std::nullopt), 3221225472u);
    EXPECT_EQ(clip::cache_cap(3ull << 30), 3221225472u);
    // A length of 1e300 seconds fits no integer, so the option's text carries the largest int64.
    EXPECT_EQ(value_of(clip::copy_options(0, 1e300, 1), "demuxer-readahead-secs"),
              std::to_string(std::numeric_limits<std::int64_t>::max()));
    // The count pins the whole list: an option added or dropped there has to be matched here.
    EXPECT_EQ(clip::base_options().size(), 13u);
    const auto gif = clip::gif_options(clip::kPlainGraph);
    ASSERT_EQ(gif.size(), 5u);
    EXPECT_EQ(gif[2], (std::pair<std::string, std::string>{"vf", std::string(clip::kPlainGraph)}));
    // Both branches of the split carry the same trimmed, rescaled frames: one builds the palette,
    // the other is drawn with it. The palette comes out only when its input ends, which is why the
    // trim stands inside the graph, with its end written to three decimals.
    EXPECT_EQ(clip::palette_graph(12.5),
              "lavfi=[trim=end=12.500,fps=12,scale=480:-2:flags=lanczos,split[s0][s1];[s0]"
              "palettegen=stats_mode=diff[p];[s1][p]paletteuse=dither=bayer:bayer_scale=4]");
    EXPECT_EQ(clip::kPlainGraph.size(), 53u);
}

TEST(ClipOptions, DeadlinesGrowWithTheRangeAndSaturate) {
    const auto now = std::chrono::steady_clock::now();
    // The limit is 120 s plus the range's length times the second argument: 15.25 s x 20 = 305 s
    // gives 425 s, and below 15.25 s x 4 = 61 s gives 181 s.
    EXPECT_EQ(clip::run_deadline(now, 20, 10, 25.25), now + 425s);
    EXPECT_EQ(clip::run_deadline(now, 4, 10, 25.25), now + 181s);
    EXPECT_EQ(clip::run_deadline(now, 20, 0, 1e300), std::chrono::steady_clock::time_point::max());
}

// The end becomes the smaller of itself and the duration, but does not fall before the start: 5 to
// 1e300 in a 3 s file gives 5, an empty range and not a negative one. A missing or NaN duration
// leaves the end as it was.
TEST(ClipOptions, AnEndPastTheFileIsCutToItsDuration) {
    struct Case {
        double start, end;
        std::optional<double> duration;
        double known;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {0, 1e300, 3.0, 3.0},   {2, 5, 10.0, 5},
        {2, 10, 10.0, 10},      {0, 1e300, std::nullopt, 1e300},
        {0, 1e300, nan, 1e300}, {5, 1e300, 3.0, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clip::known_end(c.start, c.end, c.duration), c.known) << c.start << " " << c.end;
    const auto now = std::chrono::steady_clock::now();
    // Cut to 3 s, the range allows 120 + 3 x 20 = 180 s. Left at 1e300, the deadline would
    // saturate and never come. The empty range on the next line keeps just the 120 s.
    EXPECT_EQ(clip::run_deadline(now, 20, 0, clip::known_end(0, 1e300, 3.0)), now + 180s);
    EXPECT_EQ(clip::run_deadline(now, 4, 5, clip::known_end(5, 1e300, 3.0)), now + 120s);
}

TEST(ClipEncoders, ChoiceByExactNames) {
    struct Case {
        std::vector<std::string> list;
        std::string video, audio, options;
    };
    // The preference is the chooser's and not the list's: libx264 wins although mpeg4 is listed
    // first. Names match by exact case, so "LIBX264" counts as unknown and the choice is the same
    // as for an empty list.
    const Case cases[] = {
        {{}, "libx264", "aac", "preset=veryfast,crf=20,profile=high,pix_fmt=yuv420p"},
        {{"h264_mf", "aac_mf"}, "h264_mf", "aac_mf", "b=8M,rate_control=quality,quality=75"},
        {{"mpeg4", "libmp3lame", "libx264", "aac"},
         "libx264",
         "aac",
         "preset=veryfast,crf=20,profile=high,pix_fmt=yuv420p"},
        {{"mpeg4", "libmp3lame"}, "mpeg4", "libmp3lame", "qscale=3"},
        {{"LIBX264", "vorbis"},
         "libx264",
         "aac",
         "preset=veryfast,crf=20,profile=high,pix_fmt=yuv420p"},
    };
    for (const auto& c : cases) {
        const auto choice = clip::choose_encoders(c.list);
        EXPECT_EQ(choice.video, c.video);
        EXPECT_EQ(choice.audio, c.audio);
        EXPECT_EQ(choice.video_options, c.options);
    }
}

TEST(ClipCopy, ContainerExtension) {
    // Case is ignored, and an extension outside the mp4, mov and webm families falls back to mkv.
    // Only the part after the last dot counts, and a leading dot starts a hidden name and not an
    // extension, so "/v/.mp4" also gives mkv.
    const std::pair<const char*, const char*> cases[] = {
        {"/v/Clip.MP4", "mp4"}, {"a.m4v", "mp4"},   {"/v/a.MOV", "mov"}, {"a.WebM", "webm"},
        {"a.mkv", "mkv"},       {"a.avi", "mkv"},   {"a.ts", "mkv"},     {"/v/noext", "mkv"},
        {"/v/dot.", "mkv"},     {"/v/.mp4", "mkv"}, {"/v/..", "mkv"},    {"show.part1.mkv", "mkv"},
    };
    for (auto [path, ext] : cases)
        EXPECT_EQ(clip::copy_extension(path), ext) << path;
}

// Only sources without an index have their exact seek aimed earlier.
TEST(ClipOptions, UnindexedStreamsSeekEarlier) {
    // The extension is compared without regard to case. "/v/.ts" and "/v/ts" have none, so they
    // get no offset.
    const std::pair<const char*, bool> cases[] = {
        {"/tv/News.TS", true}, {"a.m2ts", true}, {"a.mpg", true},   {"a.VOB", true},
        {"a.mkv", false},      {"a.mp4", false}, {"/v/.ts", false}, {"/v/ts", false},
    };
    // Whole lists are compared, so an indexed source must get an empty list, and the others this
    // one option and nothing else.
    const mpv::Options earlier_seek{{"hr-seek-demuxer-offset", "5"}};
    for (auto [path, earlier] : cases)
        EXPECT_EQ(clip::seek_options(path), earlier ? earlier_seek : mpv::Options()) << path;
}

TEST(ClipCopy, CacheChecks) {
    using V = clip::CacheCheck;
    const std::uint64_t cap = 100'000'000;
    struct Case {
        nlohmann::json state;
        V::Verdict verdict;
        std::optional<double> fraction;
    };
    // The range is 10 to 20. A cache that ends exactly at 20 still waits, at 0.95 and not 1, while
    // 20.5 is enough to dump. End of file dumps at once, since no more data can come. TooLong
    // needs an idle reader and a cache within 16 MiB of its cap: 83,222,784 of 100,000,000 bytes
    // is full, one byte less still waits.
    const Case cases[] = {
        {nullptr, V::Wait, std::nullopt},
        {nlohmann::json::object(), V::Wait, std::nullopt},
        {{{"cache-end", 20.0}}, V::Wait, 0.95},
        {{{"cache-end", 20.4}, {"idle", true}}, V::Wait, std::nullopt},
        {{{"cache-end", 20.5}}, V::Dump, std::nullopt},
        {{{"cache-end", 11}, {"eof", true}}, V::Dump, std::nullopt},
        {{{"eof", true}}, V::Dump, std::nullopt},
        {{{"cache-end", 19.0}, {"idle", true}, {"total-bytes", cap - 16'777'216}},
         V::TooLong,
         std::nullopt},
        {{{"cache-end", 19.0}, {"idle", true}, {"total-bytes", cap - 16'777'217}},
         V::Wait,
         std::nullopt},
        {{{"cache-end", 19.0}, {"idle", false}, {"total-bytes", cap}}, V::Wait, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto check = clip::check_cache(c.state, 10, 20, cap);
        EXPECT_EQ(check.verdict, c.verdict) << c.state.dump();
        // Only rows that name a fraction check it. An absent fraction turns into -1, which is near
        // no expected value.
        if (c.fraction) {
            EXPECT_NEAR(check.fraction.value_or(-1), *c.fraction, 1e-12) << c.state.dump();
        }
    }
}

TEST(ClipRange, Table) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double start, end;
        ClipMode mode;
        double lo, hi; // hi < 0: fails with `error`
        std::string error;
    };
    // Reversed ends are swapped and a negative start is raised to 0 before the length is judged:
    // -3 to 0.1 becomes 0 to 0.1, below the minimum of 0.2 s. A GIF is cut to 15 s, so 10 to 40
    // ends at 25. NaN and infinity are refused, but a huge finite end passes.
    const Case cases[] = {
        {5, 2, ClipMode::Copy, 2, 5, ""},
        {-3, 0.1, ClipMode::Copy, 0, -1, "The range is too short"},
        {0, 0.19, ClipMode::Mp4, 0, -1, "The range is too short"},
        {0, 0.2, ClipMode::Mp4, 0, 0.2, ""},
        {nan, 3, ClipMode::Copy, 0, -1, "Invalid range"},
        {0, inf, ClipMode::Copy, 0, -1, "Invalid range"},
        {10, 40, ClipMode::Gif, 10, 25, ""},
        {10, 20, ClipMode::Gif, 10, 20, ""},
        {0, 1e300, ClipMode::Copy, 0, 1e300, ""},
    };
    for (const auto& c : cases) {
        auto r = clip::checked_range(c.start, c.end, c.mode);
        if (c.hi < 0) {
            // The assertion ends the test before error() is read from a result that holds a value,
            // and the one in the other branch does the same for reading the range.
            ASSERT_FALSE(r) << c.start << ".." << c.end;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->first, c.lo);
            EXPECT_EQ(r->second, c.hi);
        }
    }
}

TEST(ClipProgress, RateLimitedClampedAndOrdered) {
    std::vector<double> seen;
    const auto t0 = std::chrono::steady_clock::now();
    // The last report is set one second back so that the first one passes. Times are handed in, so
    // no sleeping is needed: 100 ms after a report is too soon, 150 ms is enough.
    clip::ClipProgressReporter r{[&](double f) { seen.push_back(f); }, t0 - 1s};
    clip::report(r, -0.5, t0);        // passes at once: clamped to 0
    clip::report(r, 0.5, t0 + 100ms); // too soon
    clip::report(r, 0.4, t0 + 150ms);
    clip::report(r, 0.3, t0 + 300ms); // a retry from its start holds the bar
    clip::report(r, 1.5, t0 + 450ms); // 1 is left to the closing event
    clip::report(r, 0.7, t0 - 1s);    // a last report later than now
    // The dropped 0.5 leaves no trace: 0.4 goes out after it, so only values that were sent hold
    // the bar.
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.4, 0.4, clip::kRunCeiling}));
    EXPECT_EQ(
        clip::progress_payload(3, ClipMode::Gif, 0.25, false, std::nullopt, std::nullopt).dump(),
        R"({"id":3,"mode":"gif","progress":0.25,"done":false,"path":null,"error":null})");
    // The byte 0xFF is not valid UTF-8, and dump() throws on such text by default. The payload
    // therefore already carries U+FFFD in its place, the three bytes EF BF BD.
    EXPECT_EQ(
        clip::progress_payload(3, ClipMode::Copy, 1, true, "/a\xff.mp4", std::nullopt).dump(),
        "{\"id\":3,\"mode\":\"copy\",\"progress\":1.0,\"done\":true,\"path\":\"/a\xEF\xBF\xBD."
        "mp4\",\"error\":null}");
}

// A palette run's bar: the reading takes the first share while "time-pos" stands at the start,
// the writing the rest.
TEST(ClipProgress, PaletteRunsShareTheBarBetweenReadingAndWriting) {
    using J = nlohmann::json;
    const double share = clip::kPaletteReadShare;
    struct Case {
        J state;
        std::optional<double> pos;
        double read_share;
        std::optional<double> bar;
    };
    // The range is 2 to 6, so a position of 4 is half way. While time-pos stands at 2 the reader's
    // position fills the read share, held between 0 and the full share. Once time-pos moves on,
    // reader-pts no longer matters. With a share of 0 only time-pos counts, and without it there
    // is no bar.
    const Case cases[] = {
        {J(), std::nullopt, share, std::nullopt},                        // nothing known yet
        {J{{"reader-pts", 0.5}}, 2.0, share, 0.0},                       // a seek reads back
        {J{{"reader-pts", 4.0}}, 2.0, share, share * 0.5},               // half read
        {J{{"reader-pts", 7.0}}, 2.0, share, share},                     // read, palette next
        {J{{"eof", true}}, 2.0, share, share},                           // the file ended first
        {J{{"reader-pts", 3.0}}, 4.0, share, share + (1 - share) * 0.5}, // writing
        {J{{"reader-pts", "x"}}, std::nullopt, share, std::nullopt},     // not a number
        {J{{"reader-pts", 4.0}}, 4.0, 0, 0.5},                           // one pass: time-pos
        {J{{"reader-pts", 4.0}}, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto bar = clip::encode_fraction(c.state, c.pos, 2, 6, c.read_share);
        // Both sides must agree on having a value before either is dereferenced below.
        ASSERT_EQ(bar.has_value(), c.bar.has_value()) << c.state.dump();
        if (bar) {
            EXPECT_NEAR(*bar, *c.bar, 1e-9) << c.state.dump();
        }
    }
}

class ClipNames : public ::testing::Test {
  protected:
    // Each test gets a folder named after itself, so numbers taken in one do not shift those
    // expected in another. It lies in the media folder, which is removed when the program exits.
    fs::path folder =
        media::dir() /
        ("names-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    void SetUp() override { fs::create_directories(folder); }
    void touch(const std::string& name) { std::ofstream(folder / name) << "x"; }
};

TEST_F(ClipNames, NumbersFromOneAndSkipsTakenNames) {
    // The source is never created: only its folder and its stem go into the new name.
    const auto source = folder / "show.part1.mkv";
    auto first = clip::reserve_output(source, "mkv");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->filename(), "show.part1 (클립 1).mkv");
    EXPECT_TRUE(fs::exists(*first)); // reserved: a second export cannot take it
    auto second = clip::reserve_output(source, "mkv");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->filename(), "show.part1 (클립 2).mkv");
    // A name that is only a dot and a word has no extension, so all of it is kept as the stem.
    EXPECT_EQ(clip::reserve_output(folder / ".hidden", "mp4")->filename(), ".hidden (클립 1).mp4");
}

TEST_F(ClipNames, AfterTheLastNumberTheUnnumberedNameIsNeverReplaced) {
    const auto source = folder / "trip.mp4";
    for (int k = 1; k <= 3; ++k)
        touch("trip (클립 " + std::to_string(k) + ").mp4");
    // The third argument is the highest number to try. With 1 to 3 taken, the unnumbered name is
    // used once, and when that exists too the call fails.
    auto plain = clip::reserve_output(source, "mp4", 3);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->filename(), "trip (클립).mp4");
    auto none = clip::reserve_output(source, "mp4", 3);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "The file wasn't created");
    std::ifstream in(*plain);
    EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof()); // the existing file is untouched
}

TEST_F(ClipNames, RacingReservationsGetDistinctNamesAndLongStemsStayWithinANameMax) {
    const auto source = folder / "race.mp4";
    std::vector<std::thread> threads;
    std::vector<fs::path> got(8);
    // Each thread writes only its own element of a vector that is already full size, so no lock is
    // needed, and the joins come before the results are read. Looking for a free name and creating
    // it in separate steps could give two threads the same number.
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = clip::reserve_output(source, "mp4").value(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<fs::path>(got.begin(), got.end()).size(), got.size());

    std::string stem;
    while (stem.size() < 250)
        stem += "가"; // three bytes each: the cut must not split one
    // The loop stops at 252 bytes, or 84 syllables. The suffix takes 15 bytes, so at most 240
    // bytes of the stem fit into a name of 255.
    auto long_name = clip::reserve_output(folder / (stem + ".mp4"), "mp4");
    ASSERT_TRUE(long_name) << long_name.error();
    const auto name = long_name->filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(" (클립 1).mp4"));
    // What is left of the stem must be whole three-byte syllables.
    EXPECT_EQ((name.size() - std::string(" (클립 1).mp4").size()) % 3, 0u);
}

} // namespace
