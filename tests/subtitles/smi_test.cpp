/*
 * Checks the SAMI path from raw bytes to SRT files: decoding, splitting into classes by language,
 * cleaning cue markup, merging two classes into one timeline, and writing the split to disk. The
 * early tests call single steps on strings; the SmiSplit tests run split_to_srt on files in a
 * fresh temporary folder and compare the tracks it returns with what lies on disk. Cue times are
 * whole milliseconds.
 */
#include "subtitles/smi.hpp"

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "i18n/i18n.hpp"
#include "oracle.hpp"
#include "tests/support/deep.hpp"

namespace {

using smi::SmiCue;

TEST(SmiDecode, ByteOrderMarksAndFallback) {
    EXPECT_EQ(smi::decode_text(""), "");
    EXPECT_EQ(smi::decode_text("\xEF\xBB\xBF"), "");
    // A mark settles the encoding: after the UTF-8 mark, B0 A1 is two invalid bytes and gives two
    // U+FFFD, while the same bytes without a mark, tried below, fall back to the Korean code page
    // and give one syllable.
    EXPECT_EQ(smi::decode_text("\xEF\xBB\xBF\xB0\xA1"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // UTF-16 of odd length: 41 00 is A, and the byte left over becomes one U+FFFD. The explicit
    // length is needed because the literal holds zero bytes.
    EXPECT_EQ(smi::decode_text(std::string("\xFF\xFE\x41\x00\x42", 5)), "A\xEF\xBF\xBD");
    EXPECT_EQ(smi::decode_text(std::string("\xFE\xFF\x00\x41", 4)), "A");
    EXPECT_EQ(smi::decode_text("plain"), "plain");
    EXPECT_EQ(smi::decode_text("\xB0\xA1"), "\xEA\xB0\x80");
    EXPECT_EQ(smi::decode_text("\xB0"), "\xEF\xBF\xBD");
    EXPECT_EQ(smi::decode_text("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
    // UTF-16 without a mark, told by the zero bytes of its ASCII.
    EXPECT_EQ(smi::decode_text(std::string("1\0\n\0\x48\xC5\x55\xB1\n\0", 10)), "1\n안녕\n");
    EXPECT_EQ(smi::decode_text(std::string("\0\x31\0\n\xC5\x48\xB1\x55\0\n", 10)), "1\n안녕\n");
}

TEST(SmiParse, ClassesLanguagesAndEnds) {
    // KRCC has no style rule, so its language comes from its name. A start may be quoted, spaced
    // or signed with +, but -5 and 1.5 are no valid times and their cues are dropped.
    std::string text = "<SAMI><HEAD><STYLE>.ENCC {Name: English; lang: en-US;}\n"
                       ".FRCC {lang: fr-FR;}</STYLE></HEAD><BODY>\n"
                       "<SYNC Start=1000><P Class=KRCC>안녕\n"
                       "<SYNC Start=3000><P Class=KRCC>&nbsp;\n"
                       "<SYNC Start = \"2000\"><P Class=ENCC>Hello<P Class=FRCC>Bonjour\n"
                       "<SYNC Start=-5><P Class=ENCC>skipped\n"
                       "<SYNC Start=1.5><P Class=ENCC>skipped\n"
                       "<SYNC Start=+4000><P Class=ENCC>World\n</BODY>";
    auto classes = smi::parse_smi(text);
    ASSERT_EQ(classes.size(), 3u);
    EXPECT_EQ(classes[0].name, "KRCC");
    EXPECT_EQ(classes[0].lang, "ko");
    EXPECT_EQ(classes[0].label, "한국어");
    // The blank cue at 3000 ends the one before it and yields none itself.
    EXPECT_EQ(classes[0].cues, (std::vector<SmiCue>{{"안녕", 1000, 3000}}));
    EXPECT_EQ(classes[1].name, "ENCC");
    EXPECT_EQ(classes[1].label, "English");
    // A cue ends at the next start of its own class, so Hello runs past KRCC's 3000 to 4000. World
    // is the last one and gets 5000 ms: 4000 + 5000 = 9000.
    EXPECT_EQ(classes[1].cues, (std::vector<SmiCue>{{"Hello", 2000, 4000}, {"World", 4000, 9000}}));
    EXPECT_EQ(classes[2].lang, "fr");
    EXPECT_EQ(classes[2].label, "자막");
    EXPECT_TRUE(smi::parse_smi("no sync here").empty());
}

TEST(SmiParse, MarkupNestedTwoHundredThousandDeep) {
    auto cue = [](const std::string& body) {
        return "<SAMI><BODY><SYNC Start=1000><P Class=KRCC>" + body +
               "<SYNC Start=2000><P Class=KRCC>&nbsp;</BODY></SAMI>";
    };
    // Bold that is already open isn't opened again, so the whole nest comes out as one pair. A
    // cleaner that recursed once per level could run out of stack here.
    auto bold = smi::parse_smi(cue(testdeep::nested("<b>", "x", "</b>")));
    ASSERT_EQ(bold.size(), 1u);
    EXPECT_EQ(bold[0].cues, (std::vector<SmiCue>{{"<b>x</b>", 1000, 2000}}));
    // Every colour opens anew; a line break closes them all.
    auto coloured = smi::parse_smi(cue(testdeep::nested("<font color=red>", "x<br>y", "</font>")));
    ASSERT_EQ(coloured.size(), 1u);
    ASSERT_EQ(coloured[0].cues.size(), 1u);
    EXPECT_TRUE(coloured[0].cues[0].text.ends_with("</font>\ny"));
}

TEST(SmiParse, HugeStartSaturates) {
    // The start is 2^64 - 1, the largest unsigned 64-bit value. Adding a display time can't go
    // higher, so the end equals the start and the cue is dropped.
    auto classes = smi::parse_smi("<SYNC Start=18446744073709551615><P Class=A>x");
    EXPECT_TRUE(classes.empty()); // the end cannot lie after the start
}

TEST(SmiParse, ScriptCountsAndOrder) {
    auto cls = [](std::string name, int cues, std::string text) {
        std::string out;
        for (int k = 0; k < cues; ++k)
            out += "<SYNC Start=" + std::to_string(k * 1000) + "><P Class=" + name + ">" + text;
        return out;
    };
    // Korean leads although it has the fewest cues; JPCC with 30 then comes before ENCC with 20,
    // though ENCC stands first in the text.
    auto classes =
        smi::parse_smi(cls("ENCC", 20, "a") + cls("JPCC", 30, "b") + cls("KRCC", 10, "c"));
    ASSERT_EQ(classes.size(), 3u);
    EXPECT_EQ(classes[0].name, "KRCC");
    EXPECT_EQ(classes[1].name, "JPCC");
    EXPECT_EQ(classes[2].name, "ENCC");
    // Ten Hangul syllables among 50 characters, one fifth, still count as Korean; the x added
    // below makes it 10 of 51, under a fifth, and the answer turns to English.
    std::vector<SmiCue> ko = {{"가나다라마바사아자차" + std::string(40, 'x'), 0, 1}};
    EXPECT_EQ(smi::class_language("SUB1", ko, "").first, "ko");
    ko[0].text += "x";
    EXPECT_EQ(smi::class_language("SUB1", ko, "").first, "en");
}

// The style rule of a class: the first ".name" anywhere in the block, in any letter case,
// then its lang and Name properties up to the rule's '}'.
TEST(SmiStyle, RuleLookup) {
    struct Case {
        std::string style, name;
        std::string lang, label;
    };
    // Names match by prefix, so .SUB12 answers for .SUB1 and gives kor. A rule without a lang
    // value counts for nothing, even if it has a Name: the language then comes from the class name
    // or the cue text, here English. An empty Name gives way to the language's own label.
    const Case cases[] = {
        {".KRCC {Name: Korean; lang: ko-KR;}", "KRCC", "ko", "Korean"},
        {".krcc {lang:en_US}", "KRCC", "en", "English"},
        {"/* .SUB1 */ .SUB1 {lang: ja-JP}", "SUB1", "ja", "日本語"},
        {".SUB12 {lang: Kor} .SUB1 {lang: ja-JP}", "SUB1", "kor", "자막"},
        {".SUB1 {Name: ; lang: zh}", "SUB1", "zh", "中文"},
        {".SUB1 {lang: ;} .X {lang: ja}", "SUB1", "en", "English"},
        {".SUB1 {Name: x} lang: ja", "SUB1", "en", "English"},
        {".SUB1 lang: ja", "SUB1", "ja", "日本語"},
        {"", "KRCC", "ko", "한국어"},
    };
    const std::vector<SmiCue> cues = {{"text", 0, 1}};
    for (const auto& c : cases) {
        auto [lang, label] = smi::class_language(c.name, cues, c.style);
        EXPECT_EQ(lang, c.lang) << c.style;
        EXPECT_EQ(label, c.label) << c.style;
    }
    // All classes at once give what each gives alone.
    std::string style = ".A2 {lang: fr} .a {Name: Ay; lang: de} .B {Name: Bee}";
    // Results stand in the order of the names asked for. A and a both hit .A2 first, by prefix and
    // in any letter case, so they get fr and not de; B has a rule without lang and C has no rule,
    // so both give nullopt.
    auto all = smi::style_languages(style, {"A", "A2", "B", "C", "a"});
    const std::vector<smi::StyleLanguage> expected = {
        std::pair<std::string, std::string>{"fr", "자막"},
        std::pair<std::string, std::string>{"fr", "자막"}, std::nullopt, std::nullopt,
        std::pair<std::string, std::string>{"fr", "자막"}};
    EXPECT_EQ(all, expected);
}

// Many classes over a large style block with no rule ends: searching the block once per
// class would take minutes, and every class's value would be the rest of the block.
TEST(SmiStyle, ManyClassesOverALargeStyleBlockStayLinear) {
    constexpr int kClasses = 20'000;
    std::string style = "<STYLE>" + std::string(1 << 20, 'x');
    std::string body;
    for (int k = 0; k < kClasses; ++k) {
        style += " .C" + std::to_string(k) + " lang";
        body += "<SYNC Start=" + std::to_string(k) + "><P Class=C" + std::to_string(k) + ">t";
    }
    auto classes = smi::parse_smi(style + "</STYLE><BODY>" + body);
    ASSERT_EQ(classes.size(), static_cast<std::size_t>(kClasses));
    for (const auto& c : classes) {
        ASSERT_FALSE(c.lang.empty());
        ASSERT_LE(unicode::char_count(c.lang), 256u);
    }
}

TEST(SmiCueText, Markup) {
    struct Case {
        std::string in, out;
    };
    // Bold is closed before a line break and opened again after it, while a colour just ends
    // there. A line end in the source is no break, empty lines vanish, and a font tag without a
    // usable colour leaves its text bare.
    const Case cases[] = {
        {"<b>a<br>b</b>", "<b>a</b>\n<b>b</b>"},
        {"<font color=red>a<br>b</font>", "<font color=\"red\">a</font>\nb"},
        {"<b><b>x</b>", "<b>x</b>"},
        {"x</i>", "x"},
        {"<font color=\"rgb(1,2,3)\">x</font>", "x"},
        {"<font face=x>x</font>", "x"},
        {"a\r\nb", "ab"},
        {"a<br><br>b", "a\nb"},
        {"&lt;3", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(smi::clean_cue_text(c.in), c.out) << c.in;
    // A lone > stays, but a < with no closing > takes the rest of the text with it.
    EXPECT_EQ(smi::strip_markup("a<b>c>d"), "ac>d");
    EXPECT_EQ(smi::strip_markup("x<y"), "x");
    EXPECT_EQ(smi::find_ci("abc", "abcde", 0), std::nullopt);
}

TEST(SmiCombine, Segments) {
    // The starts and ends of both classes cut the timeline: 1000, 2000, 3000, 4000 and 5000 make
    // four pieces, each showing what is on at that time, with the first class on top.
    smi::SmiClass a{"A", "ko", "한국어", {{"가", 1000, 3000}, {"나", 3000, 5000}}};
    smi::SmiClass b{"B", "en", "English", {{"x", 2000, 4000}}};
    EXPECT_EQ(
        smi::combine_pair(a, b),
        (std::vector<SmiCue>{
            {"가", 1000, 2000}, {"가\nx", 2000, 3000}, {"나\nx", 3000, 4000}, {"나", 4000, 5000}}));
    smi::SmiClass same{"A", "ko", "", {{"가", 1000, 2000}, {"가", 2000, 3000}}};
    smi::SmiClass later{"B", "en", "", {{"y", 3000, 4000}}};
    // Pieces that touch and carry the same text become one cue again.
    EXPECT_EQ(smi::combine_pair(same, later)[0], (SmiCue{"가", 1000, 3000}));
    // 3,723,004 ms is 1 h 2 min 3 s 4 ms; 360,000,000 ms is 100 h, so the hours field grows past
    // two digits.
    EXPECT_EQ(smi::write_srt({{"a\nb", 0, 1500}, {"c", 3'723'004, 360'000'000}}),
              "1\r\n00:00:00,000 --> 00:00:01,500\r\na\r\nb\r\n\r\n"
              "2\r\n01:02:03,004 --> 100:00:00,000\r\nc\r\n\r\n");
}

class SmiSplit : public ::testing::Test {
  protected:
    void SetUp() override { i18n::ui_language = 1; }
    oracle::TempDir dir;
};

TEST_F(SmiSplit, WritesClassesAndTheTwoLanguageFile) {
    auto path = (dir / "movie.SMI").string();
    oracle::write_file(
        path, oracle::iconv_encode("<SAMI><BODY><SYNC Start=1000><P Class=KRCC>안녕<P Class=krcc>k"
                                   "</BODY>",
                                   "CP949"));
    // Neither folder exists yet; the split has to create both.
    auto subs = dir / "cache" / "subs";
    auto tracks = smi::split_to_srt(path, subs);
    ASSERT_TRUE(tracks) << tracks.error();
    ASSERT_EQ(tracks->size(), 3u);
    std::string key = hash::fnv1a64_key(path);
    EXPECT_TRUE((*tracks)[0].combined);
    EXPECT_EQ((*tracks)[0].path, (subs / (key + "-both.srt")).string());
    // KRCC and krcc are both Korean by name; the second gets a file name of its own.
    EXPECT_EQ((*tracks)[0].title, "한국어 + 한국어 · movie");
    EXPECT_EQ((*tracks)[2].path, (subs / (key + "-krcc-2.srt")).string());
    EXPECT_EQ((*tracks)[1].path, (subs / (key + "-krcc.srt")).string());
    EXPECT_EQ((*tracks)[1].title, "한국어 · movie");
    EXPECT_EQ(oracle::read_file((*tracks)[1].path),
              "1\r\n00:00:01,000 --> 00:00:06,000\r\n안녕\r\n\r\n");
    // rest is false because both classes got a file; with more than kMaxSplitClasses it is true on
    // each track, as tested further down.
    EXPECT_FALSE((*tracks)[0].rest);
    // A class named "both" never replaces the two-language file; unsafe characters go.
    auto odd = (dir / "odd.smi").string();
    oracle::write_file(odd, "<SYNC Start=1000><P Class=both>b<P Class=a/b>s");
    tracks = smi::split_to_srt(odd, subs);
    ASSERT_TRUE(tracks) << tracks.error();
    std::set<std::string> paths;
    for (const auto& t : *tracks)
        paths.insert(std::filesystem::path(t.path).filename().string());
    key = hash::fnv1a64_key(odd);
    EXPECT_EQ(paths,
              (std::set<std::string>{key + "-both.srt", key + "-both-2.srt", key + "-a_b.srt"}));
    EXPECT_TRUE(smi::split_to_srt((dir / "none.smi").string(), subs)
                    .error()
                    .starts_with(
                        "Couldn't read the subtitle file: No such file or directory (os error 2)"));
    // No usable start means no class: the result is an empty list, not an error, and the output
    // folder isn't created.
    oracle::write_file(dir / "empty.smi", "<SYNC Start=x><P>a");
    EXPECT_TRUE(smi::split_to_srt((dir / "empty.smi").string(), dir / "no-folder")->empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "no-folder"));
    EXPECT_FALSE(smi::is_sami_path("/v/movie.smi.bak"));
    EXPECT_FALSE(smi::is_sami_path("/v/.smi"));
    EXPECT_TRUE(smi::is_sami_path("/v/movie.Sami"));
}

// Counts entries of any kind, folders included, without going into them.
std::size_t files_in(const std::filesystem::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

// Thousands of classes give the two that the player shows and their pair, the rest staying
// in the SAMI track; names alike in their first 300 characters still give distinct files
// that fit a file name. Before, every class got a file (and the long names failed half way,
// leaving hundreds behind).
TEST_F(SmiSplit, ManyClassesGiveABoundedSplit) {
    struct Case {
        std::string name;
        int classes;
        std::string prefix;
    };
    const std::vector<Case> cases = {{"1,500 classes", 1500, "C"},
                                     {"3,000 long names", 3000, std::string(300, 'n')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "<SAMI><BODY><SYNC Start=1000>";
        for (int k = 0; k < c.classes; ++k)
            text += fmt::format("<P Class={}{}>line {}", c.prefix, k, k);
        const auto path = (dir / "many.smi").string();
        oracle::write_file(path, text);
        // A folder per case, so the files of one don't count towards the other.
        const auto subs = dir / ("subs-" + std::to_string(c.classes));
        auto tracks = smi::split_to_srt(path, subs);
        ASSERT_TRUE(tracks) << tracks.error();
        // One more than the cap, for the file that pairs the two languages.
        ASSERT_EQ(tracks->size(), smi::kMaxSplitClasses + 1);
        EXPECT_EQ(files_in(subs), smi::kMaxSplitClasses + 1);
        for (const auto& t : *tracks) {
            EXPECT_TRUE(t.rest);
            EXPECT_LE(std::filesystem::path(t.path).filename().string().size(), 255u);
            EXPECT_TRUE(std::filesystem::exists(t.path));
        }
    }
}

// A failed write leaves none of that split's files behind.
TEST_F(SmiSplit, AFailedWriteLeavesNoFiles) {
    const auto path = (dir / "two.smi").string();
    oracle::write_file(path, "<SYNC Start=1000><P Class=KRCC>a<P Class=ENCC>b");
    const auto subs = dir / "blocked";
    std::filesystem::create_directories(subs);
    // The two-language file's name is taken by a folder, so the last write fails.
    std::filesystem::create_directories(subs / (hash::fnv1a64_key(path) + "-both.srt"));
    EXPECT_FALSE(smi::split_to_srt(path, subs));
    // The one entry left is the folder that blocked the write.
    EXPECT_EQ(files_in(subs), 1u);
}

} // namespace
