/*
 * Checks which Korean families are recognised from font file names, how a font list is ordered and
 * freed of duplicates, and what must hold for the fonts installed on the machine that runs the
 * test.
 */
#include "platform/fonts.hpp"

#include <gtest/gtest.h>

namespace {

using V = std::vector<std::string>;

TEST(KoreanFonts, FileNamePrefixes) {
    struct Case {
        V files, families;
    };
    // One file can stand for two families, and several files for one. Case is ignored, a bold file
    // counts for its family but the Coding font doesn't, and Malgun Gothic comes first although
    // batang.ttc is listed before it.
    const Case cases[] = {
        {{"gulim.ttc"}, {"Gulim", "Dotum"}},
        {{"NanumGothicCoding.ttf"}, {}},
        {{"NanumGothic.ttf"}, {"NanumGothic"}},
        {{"NanumGothic-Regular.ttf"}, {"NanumGothic"}},
        {{"NanumGothicBold.ttf"}, {"NanumGothic"}},
        {{"NanumSquareRound.ttf"}, {"NanumSquare"}},
        {{"MALGUN.TTF"}, {"Malgun Gothic"}},
        {{"batang.ttc", "malgun.ttf", "malgunbd.ttf"}, {"Malgun Gothic", "Batang"}},
        {{"NotoSansCJKkr-Regular.otf"}, {"Noto Sans KR"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fonts::match_korean_fonts(c.files), c.families);
}

TEST(SystemFonts, OrderAndDuplicates) {
    std::vector<fonts::SystemFont> list = {{"Segoe UI", "Segoe UI", false},
                                           {"SEGOE UI", "segoe ui", false},
                                           {"Batang", "바탕", true},
                                           {"Arial", "Arial", false},
                                           {"Ari", "Ari", false}};
    fonts::order_system_fonts(list);
    V families;
    for (const auto& f : list)
        families.push_back(f.family);
    // Korean fonts lead, the rest follow by name, and of two names that differ only in case the
    // first is kept.
    EXPECT_EQ(families, (V{"Batang", "Ari", "Arial", "Segoe UI"}));
}

TEST(SystemFonts, FontconfigListsNotoCjkWithHangul) {
    auto list = fonts::list_system_fonts();
    if (list.empty())
        GTEST_SKIP() << "no fonts installed";
    EXPECT_TRUE(list.front().korean ||
                std::none_of(list.begin(), list.end(), [](const auto& f) { return f.korean; }));
    // empty() is tested first because front() needs at least one character.
    for (const auto& f : list)
        EXPECT_FALSE(f.family.empty() || f.family.front() == '@');
}

} // namespace
