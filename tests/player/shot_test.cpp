/*
 * Checks how the screenshot helpers build file name parts from a title, a playing position and a
 * clock reading, which paths they refuse to copy, and how PNG files decode. Images are generated
 * at run time by passing ffmpeg arguments to media(), then read back through decode_png and
 * compared as 8-bit RGBA bytes. The tests touch process-wide state, the interface language and the
 * time zone, so each sets what it needs before calling the helpers.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "i18n/i18n.hpp"
#include "player/shot.hpp"

using namespace fixture;

TEST(ShotNames, TitlesAndPositions) {
    const std::pair<const char*, const char*> titles[] = {
        {"...:?", "Quen"}, {"", "Quen"}, {"a\tb\n  c", "a b c"}, {" .My Show. ", "My Show"}};
    for (auto [in, out] : titles)
        EXPECT_EQ(shot::clean_title(in), out) << in;
    // The input is 64 characters, yet only the 58 x's return: a cut just after the space or the
    // dot must not leave either at the title's end.
    EXPECT_EQ(shot::clean_title(std::string(58, 'x') + " .yyyy"), std::string(58, 'x'));
    // Fractions are dropped, not rounded, so 3599.5 stays 59-59. The hour part appears from 3600
    // on without padding, and a negative position counts as zero.
    const std::pair<double, const char*> times[] = {{59.99, "00-59"},  {3599.5, "59-59"},
                                                    {3600, "1-00-00"}, {-5, "00-00"},
                                                    {65, "01-05"},     {36000, "10-00-00"}};
    for (auto [t, text] : times)
        EXPECT_EQ(shot::position_text(t), text) << t;
}

TEST(ShotCopy, PathsAndDecoding) {
    i18n::ui_language = 1;
    const auto dir = home() / "shots";
    // This creates the parent folder too, and makes x.png a directory, so a right-looking name
    // alone does not pass.
    fs::create_directories(dir / "x.png");
    std::ofstream(dir / "shot.jpg") << "x";
    std::ofstream(dir / "fake.png") << "not a png";
    // A wrong extension, a directory and absent files must all end in the same error.
    for (auto name : {"shot.jpg", "x.png", "missing.png", "a.png.bak"}) {
        auto r = shot::screenshot_copy(real_player().app, (dir / name).string());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "Screenshot file not found") << name;
    }
    EXPECT_FALSE(shot::decode_png(dir / "fake.png"));
    // 16-bit RGBA, paletted and gray images all come out as 8-bit RGBA.
    struct Case {
        const char* name;
        const char* args;
        // 255 demands an opaque first pixel; 0 is only a marker for any alpha below 255.
        std::uint8_t alpha;
    };
    const Case cases[] = {{"rgba64.png", "-pix_fmt rgba64be", 255},
                          {"pal.png", "-pix_fmt pal8", 255},
                          {"rgba-half.png", "-vf format=rgba,colorchannelmixer=aa=0.5", 0},
                          {"gray.png", "-pix_fmt gray", 255}};
    for (const auto& c : cases) {
        const auto path =
            media(c.name, std::string("-f lavfi -i testsrc2=size=32x16 -frames:v 1 ") + c.args);
        auto picture = shot::decode_png(path);
        ASSERT_TRUE(picture) << c.name << ": " << picture.error();
        EXPECT_EQ(picture->width, 32u);
        EXPECT_EQ(picture->height, 16u);
        // Asserted, not expected, because the checks below index into these 2048 bytes.
        ASSERT_EQ(picture->rgba.size(), 32u * 16 * 4);
        if (c.alpha == 255)
            EXPECT_EQ(picture->rgba[3], 255) << c.name;
        else
            EXPECT_LT(picture->rgba[3], 255) << c.name;
    }
    i18n::ui_language = 0;
}

// Samples are read as stored: a 16-bit picture decodes to the colours of its 8-bit twin.
TEST(ShotCopy, SixteenBitSamplesStaySrgb) {
    // 8×8 pixels of 0x8080 grey, exactly: raw samples into a 16-bit PNG.
    const auto raw = home() / "media" / "grey48.raw";
    fs::create_directories(raw.parent_path());
    // Six bytes a pixel are three 16-bit channels. With both bytes equal, byte order cannot
    // matter, and 0x8080 / 257 is exactly 128.
    std::ofstream(raw, std::ios::binary) << std::string(8 * 8 * 6, '\x80');
    const auto grey =
        media("grey48.png", "-f rawvideo -pix_fmt rgb48be -s 8x8 -i '" + raw.string() + "'");
    auto picture = shot::decode_png(grey);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->rgba[0], 128);
    EXPECT_EQ(picture->rgba[1], 128);
    EXPECT_EQ(picture->rgba[2], 128);
    EXPECT_EQ(picture->rgba[3], 255);
    struct Twin {
        const char *wide, *narrow;
    };
    for (const auto [wide_format, narrow_format] :
         {Twin{"rgba64be", "rgba"}, Twin{"gray16be", "gray"}, Twin{"ya16be", "ya8"}}) {
        const auto wide_path = media(
            std::string(wide_format) + ".png",
            std::string("-f lavfi -i testsrc2=size=32x16 -frames:v 1 -pix_fmt ") + wide_format);
        // The twin is made from the 16-bit file itself, so both hold one picture.
        const auto narrow_path = media(std::string(wide_format) + "-8.png",
                                       "-i '" + wide_path.string() + "' -pix_fmt " + narrow_format);
        const auto wide = shot::decode_png(wide_path);
        const auto narrow = shot::decode_png(narrow_path);
        ASSERT_TRUE(wide && narrow) << wide_format;
        // Equal sizes keep the loop's index valid for both pictures.
        ASSERT_EQ(wide->rgba.size(), narrow->rgba.size());
        int worst = 0;
        for (std::size_t i = 0; i < wide->rgba.size(); ++i)
            worst = std::max(worst, std::abs(int(wide->rgba[i]) - int(narrow->rgba[i])));
        // Reducing 16 bits to 8 may round or truncate, so neighbouring values are accepted.
        EXPECT_LE(worst, 1) << wide_format;
    }
}

TEST(ShotNames, StampTakesOneClockReading) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    using namespace std::chrono;
    const sys_days day = year{2025} / 3 / 1;
    // One millisecond before the next second, seconds and milliseconds must come from the same
    // time point.
    EXPECT_EQ(shot::stamp(day + 8h + 15min + 2s + 999ms), "20250301-081502999");
    EXPECT_EQ(shot::stamp(day + 8h + 15min + 3s), "20250301-081503000");
}
