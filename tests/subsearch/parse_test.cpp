// Release names into title, year, season and episode, the probe's suggested query, and the
// tokens the ranking compares.
#include <gtest/gtest.h>

#include "subsearch/subsearch.hpp"

namespace {

using subsearch::Parsed;

// The empty value for the season and episode columns. The year column is a 16-bit optional and is
// written {} instead.
constexpr std::optional<std::uint32_t> no = std::nullopt;

// One release name and what it has to parse into. The query column is checked against probe_query
// run on the parsed result, so a wrong title also shows up there.
struct Row {
    const char* name;
    const char* title;
    std::optional<std::uint16_t> year;
    std::optional<std::uint32_t> season, episode;
    const char* query;
};

// Rows that pin a boundary: 1899 is cut from the title but gives no year; "1x2" is left as text
// while "1x02" is read as a tag; in "Show S02 S03E04" the first season wins and the episode still
// comes from the second tag, giving S02E04. A tag at the very start leaves the whole name as
// title, so "S01E02" yields the query "S01E02 S01E02".
const Row kRows[] = {
    {"Show.Name.S01E02.1080p.WEB-DL.x264-GROUP", "Show Name", {}, 1, 2, "Show Name S01E02"},
    {"Movie.Title.2019.1080p.BluRay.x264", "Movie Title", 2019, no, no, "Movie Title (2019)"},
    {"Movie Title (2019) [1080p]", "Movie Title", 2019, no, no, "Movie Title (2019)"},
    {"Movie (1899)", "Movie", {}, no, no, "Movie"},
    {"[Group] Show - 05 [1080p]", "Show", {}, no, 5, "Show E05"},
    {"Show - 2019", "Show", 2019, no, no, "Show (2019)"},
    {"Show 1x02", "Show", {}, 1, 2, "Show S01E02"},
    {"Show 1x2", "Show 1x2", {}, no, no, "Show 1x2"},
    {"Show.S01.Complete", "Show", {}, 1, no, "Show"},
    {"Show S02 S03E04", "Show", {}, 2, 4, "Show S02E04"},
    {"Show S01 E05", "Show", {}, 1, 5, "Show S01E05"},
    {"Show.S01E01E02", "Show", {}, 1, 1, "Show S01E01"},
    {"Show.s123", "Show s123", {}, no, no, "Show s123"},
    {"E05 Show", "E05 Show", {}, no, no, "E05 Show"},
    {"Show.E05", "Show", {}, no, 5, "Show E05"},
    {"2012.1080p", "2012", {}, no, no, "2012"},
    {"S01E02", "S01E02", {}, 1, 2, "S01E02 S01E02"},
    // Letter case never matters to the tests; the title keeps its own.
    {"show.name.s01e02.webrip", "show name", {}, 1, 2, "show name S01E02"},
    {"SHOW.Ep5.WEBRIP", "SHOW", {}, no, 5, "SHOW E05"},
    {"Show.ep5", "Show", {}, no, 5, "Show E05"},
    {"Show.S10E105", "Show", {}, 10, 105, "Show S10E105"},
    {"[Group]", "", {}, no, no, ""},
    {"(2019)", "", 2019, no, no, " (2019)"},
    {"", "", {}, no, no, ""},
    {"Show.x264-GRP.S01E02", "Show", {}, 1, 2, "Show S01E02"},
    {"Show.201231.mkv", "Show", {}, no, no, "Show"},
    {"Film.1440p", "Film", {}, no, no, "Film"},
    {"Unclosed (2020", "Unclosed", 2020, no, no, "Unclosed (2020)"},
};

TEST(ParseName, TableOfNames) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        Parsed p = subsearch::parse_name(row.name);
        EXPECT_EQ(p.title, row.title);
        EXPECT_EQ(p.year, row.year);
        EXPECT_EQ(p.season, row.season);
        EXPECT_EQ(p.episode, row.episode);
        EXPECT_EQ(subsearch::probe_query(p), row.query);
    }
}

TEST(ParseName, SmallNumbers) {
    EXPECT_EQ(subsearch::small_number("05"), 5u);
    EXPECT_EQ(subsearch::small_number("9999"), 9999u);
    // Five digits are one too many, and a sign, a space or a trailing letter fails the whole text
    // instead of being skipped. The last entry is a digit outside ASCII.
    for (const char* bad : {"", "12345", "+1", " 1", "1a", "١"})
        EXPECT_FALSE(subsearch::small_number(bad)) << bad;
}

TEST(Probe, AnswersQueryParsedAndLocalInThatOrder) {
    auto answer = subsearch::probe("/media/Show.Name.S01E02.1080p.mkv");
    // Compared as dumped text because comparing parsed objects would not notice a change in key
    // order.
    EXPECT_EQ(answer.dump(), R"({"query":"Show Name S01E02","parsed":{"title":"Show Name",)"
                             R"("year":null,"season":1,"episode":2},"local":true})");
    EXPECT_TRUE(subsearch::probe("file:///media/Movie.2019.mkv")["local"]);
    // The ?x=1 and #t parts and the .mp4 extension must be gone before parsing, or they would end
    // up in the title.
    auto url = subsearch::probe("https://example.test/v/Movie.Title.2019.mp4?x=1#t");
    EXPECT_FALSE(url["local"]);
    EXPECT_EQ(url["query"], "Movie Title (2019)");
    // With nothing to parse, the query falls back to a fixed word instead of staying empty.
    auto empty = subsearch::probe("");
    EXPECT_EQ(empty["query"], "subtitle");
    EXPECT_TRUE(empty["local"]);
}

TEST(ReleaseTokens, SplitsLowersAndDropsShortPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(subsearch::release_tokens("Show.S01E02.1080p.WEB"),
              (V{"show", "s01e02", "1080p", "web"}));
    // Two bytes, not two characters: a lone accented letter or CJK character stays.
    EXPECT_EQ(subsearch::release_tokens("a É 한 1 x-Ab"), (V{"é", "한", "ab"}));
    // Repeats are kept, so a caller that wants distinct tokens has to remove them itself.
    EXPECT_EQ(subsearch::release_tokens("web.web"), (V{"web", "web"}));
    EXPECT_TRUE(subsearch::release_tokens("x").empty());
}

} // namespace
