/*
 * Checks the reading and writing of text subtitles: time parsing, text cleaning, the parsers for
 * each format, decoding by mark, code page or fallback, and parse_subtitle, which picks a parser
 * by extension or content. The last tests cover the helpers that write SRT, save text and derive
 * names from paths and URLs. The format tests feed strings and compare cue lists in seconds; the
 * SubtitleFiles tests write real files into a fresh temporary folder.
 */
#include "subtitles/subcues.hpp"

#include <chrono>
#include <cmath>
#include <cstring>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "oracle.hpp"
#include "subtitles/smi.hpp"
#include "tests/support/deep.hpp"

namespace {

using subcues::Cue;
using subcues::Cues;

TEST(CueTimestamp, Forms) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // Each colon multiplies what stands before it by 60, fractions included: 1:02.5 is 60 + 2.5,
    // and 1.5:00 is 1.5 * 60 = 90. A fourth field, a negative value and non-finite words give no
    // time, but -0 passes as 0.
    const Case cases[] = {{"00:01:02,500", 62.5},
                          {"1:02.5", 62.5},
                          {"62.5", 62.5},
                          {" 01:00:00 ", 3600},
                          {"00:00:01:000", {}},
                          {"", {}},
                          {"1:xx", {}},
                          {"-5", {}},
                          {"inf", {}},
                          {"nan", {}},
                          {"-0", 0.0},
                          {"1.5:00", 90}};
    for (const auto& c : cases)
        EXPECT_EQ(subcues::parse_timestamp(c.text), c.seconds) << c.text;
}

TEST(CueText, Cleaning) {
    struct Case {
        std::string in, out;
    };
    // Tags go first and entities are decoded once after that, so an escaped bold tag ends up as
    // visible text. A < followed by a space opens no tag, a brace block needs a backslash to count
    // as a code, and entity names are case-sensitive.
    const Case cases[] = {
        {"{\\an8}Hello\\Nworld", "Hello\nworld"},
        {"<i>Hi</i>", "Hi"},
        {"a < b", "a < b"},
        {"a <\nb >", "a <\nb >"},
        {"{note}", "{note}"},
        {"&lt;b&gt;", "<b>"},
        {"&amp;lt;", "&lt;"},
        {"&NBSP;", "&NBSP;"},
        {"x\\hy", "x y"},
        {"C:\\path", "C:\\path"},
        {"  &nbsp; &nbsp;  ", ""},
        {"line\r\n\r\n  two  ", "line\ntwo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subcues::clean_text(c.in), c.out) << c.in;
    std::string long_line(601, 'x');
    EXPECT_EQ(subcues::clean_text(long_line), std::string(600, 'x') + "\xE2\x80\xA6");
}

TEST(CueText, UnclosedTagsStayLinear) {
    // Many '<' and '{\' with no closer: each look-ahead must not rescan the rest.
    std::string hostile(2'000'000, '<');
    hostile += std::string(1'000'000, '{') + "\\";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(subcues::clean_text(hostile).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(CueList, FinishCollapsesNearDuplicates) {
    Cues two = {{0.0005, 1.0005, "a"}, {0, 1, "a"}};
    EXPECT_EQ(subcues::finish_cues(two), (Cues{{0, 1, "a"}}));
    Cues different = {{0.0005, 1.0005, "a"}, {0, 1, "b"}};
    EXPECT_EQ(subcues::finish_cues(different).size(), 2u);
    // Each cue is compared with the last one kept, not with its dropped neighbour: 0.0008 is too
    // close to 0 and goes; 0.0016 is just as close to 0.0008 but far enough from 0, and stays.
    Cues chain = {{0, 1, "a"}, {0.0008, 1, "a"}, {0.0016, 1, "a"}};
    EXPECT_EQ(subcues::finish_cues(chain), (Cues{{0, 1, "a"}, {0.0016, 1, "a"}}));
}

TEST(Formats, Ass) {
    // Dialogue lines count inside [Events] alone, so early and late are left out. Text is the last
    // field and keeps its commas, and the \p1 line holds drawing commands rather than words, so it
    // gives no cue.
    std::string ass = "[Script Info]\nDialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,early\n"
                      "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
                      "MarginV, Effect, Text\n"
                      "Dialogue: 0,0:00:01.00,0:00:02.50,Default,nm,0,0,0,,Hello, world\n"
                      "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\p1}m 0 0 l 100 0\n"
                      "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,{\\i1}Hi{\\i0}\\Nthere\n"
                      "[Fonts]\nDialogue: 0,0:00:07.00,0:00:08.00,Default,,0,0,0,,late\n";
    EXPECT_EQ(subcues::parse_ass(ass), (Cues{{1, 2.5, "Hello, world"}, {5, 6, "Hi\nthere"}}));
    // The Format line sets the field order, in any letter case. The second header has a trailing x
    // and is not taken for [Events], so c is left out.
    std::string three = "[events]\n Format: START , end,Text\nDialogue: 0:00:01.00,0:00:02.00,a,b\n"
                        "[Events] x\nDialogue: 0:00:03.00,0:00:04.00,c\n";
    EXPECT_EQ(subcues::parse_ass(three), (Cues{{1, 2, "a,b"}}));
}

TEST(Formats, SrtAndWebVtt) {
    std::string classic = "1\r\n00:00:01,000 --> 00:00:02,000\r\nOne\r\n\r\n2\r\n"
                          "00:00:03,000 --> 00:00:04,000\r\nTwo\r\n";
    Cues expected = {{1, 2, "One"}, {3, 4, "Two"}};
    EXPECT_EQ(subcues::parse_srt(classic), expected);
    // Without blank lines, the 2 before a timing line is a cue number and not text; the 42 below
    // has no timing line after it and stays.
    std::string packed =
        "1\n00:00:01,000 --> 00:00:02,000\nOne\n2\n00:00:03,000 --> 00:00:04,000\nTwo\n";
    EXPECT_EQ(subcues::parse_srt(packed), expected);
    EXPECT_EQ(subcues::parse_srt("00:00:01,000 --> 00:00:02,000\n42\n\n"), (Cues{{1, 2, "42"}}));
    std::string vtt = "WEBVTT\n\nid\n00:01.000 --> 00:04.000 align:start\n<b>Hi</b> 1 < 2\n";
    EXPECT_EQ(subcues::parse_srt(vtt), (Cues{{1, 4, "Hi 1 < 2"}}));
    // An end before the start is raised to the start, but a start that can't be read loses the
    // cue.
    EXPECT_EQ(subcues::parse_srt("00:00:05,000 --> 00:00:01,000\nback\n"), (Cues{{5, 5, "back"}}));
    EXPECT_TRUE(subcues::parse_srt("00:00:xx --> 00:00:01,000\nlost\n").empty());
}

TEST(Formats, SbvLrcBracketed) {
    EXPECT_EQ(subcues::parse_sbv("0:00:01.000,0:00:03.500\nHi\n"), (Cues{{1, 3.5, "Hi"}}));
    // A cue lasts until the next time in the file, whichever line that is on: Chorus at 10 ends at
    // 20. The empty tag at 30 ends Verse without making a cue, and the last cue gets 5 seconds,
    // 3723 + 5. A space ends the run of tags, so [00:50.00] becomes text.
    Cues lrc = subcues::parse_lrc("[ar:x]\n[00:10.00][00:20.00]Chorus\n[00:25.00]Verse\n"
                                  "[00:30.00]\n[01:02:03]End\n[00:40.00] [00:50.00]Text\n");
    EXPECT_EQ(lrc, (Cues{{10, 20, "Chorus"},
                         {20, 25, "Chorus"},
                         {25, 30, "Verse"},
                         {40, 3723, "[00:50.00]Text"},
                         {3723, 3728, "End"}}));
    // With rate 0, frames are counted at 23.976 a second unless a {1}{1} line names a rate: at 25,
    // frames 25 and 50 are seconds 1 and 2. 300 isn't accepted as a rate and stays a cue.
    Cues micro = subcues::parse_bracketed("{0}{24}Hi\n", 0);
    ASSERT_EQ(micro.size(), 1u);
    EXPECT_NEAR(micro[0].end, 24 / 23.976, 1e-9);
    EXPECT_EQ(subcues::parse_bracketed("{1}{1}25\n{25}{50}A|B\n", 0), (Cues{{1, 2, "A\nB"}}));
    Cues not_rate = subcues::parse_bracketed("{1}{1}300\n", 0);
    ASSERT_EQ(not_rate.size(), 1u);
    EXPECT_EQ(not_rate[0].text, "300");
    // No end frame is given: the start is 100 / 25 = 4 seconds and the end 5 seconds later.
    EXPECT_EQ(subcues::parse_bracketed("{100}{}Hello\n", 25)[0].end, 4 + 5);
    // Numbers in square brackets are tenths of a second, so 10 and 25 are 1 and 2.5; the leading
    // slash marks italics and is dropped.
    EXPECT_EQ(subcues::parse_bracketed("[10][25]/Italic\n[30]Text\n", 0),
              (Cues{{1, 2.5, "Italic"}, {3, 8, "Text"}}));
    EXPECT_TRUE(subcues::parse_bracketed("{inf}{nan}x\n[nan]y\n", 0).empty());
    EXPECT_EQ(subcues::parse_bracketed("[00:01.00]lyric\n", 0), (Cues{{1, 6, "lyric"}}));
}

// Codes that style a line are not part of its text.
TEST(Formats, StylingCodesAreNotText) {
    struct Case {
        const char* name;
        Cues cues, expected;
    };
    // Wraps one text in a minimal [Events] section; with no Format line the parser falls back to
    // the usual ten fields, Text last.
    auto ass = [](std::string text) {
        return subcues::parse_ass("[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,," +
                                  text + "\n");
    };
    const Case cases[] = {
        {"MicroDVD style for the cue",
         subcues::parse_bracketed("{25}{50}{Y:i}Hello|World\n", 25),
         {{1, 2, "Hello\nWorld"}}},
        {"MicroDVD codes per line",
         subcues::parse_bracketed("{25}{50}{y:b}{c:$0000FF}One|{f:Arial}{s:12}Two\n", 25),
         {{1, 2, "One\nTwo"}}},
        {"MicroDVD position and charset",
         subcues::parse_bracketed("{25}{50}{P:0}{H:UTF8}Text\n", 25),
         {{1, 2, "Text"}}},
        {"MicroDVD braces that are no code stay",
         subcues::parse_bracketed("{25}{50}{note} {x:y:z}\n", 25),
         {{1, 2, "{note} {x:y:z}"}}},
        {"ASS comment blocks", ass("{a note}Hello{\\i1} there{end}"), {{1, 2, "Hello there"}}},
        {"ASS open brace without a close", ass("a { b"), {{1, 2, "a { b"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.cues, c.expected) << c.name;
    // Other formats keep their braces.
    EXPECT_EQ(subcues::parse_srt("00:00:01,000 --> 00:00:02,000\n{note} {y:i}x\n"),
              (Cues{{1, 2, "{note} {y:i}x"}}));
}

TEST(Formats, LrcKeepsOneTextForManyTags) {
    std::string line;
    // The line is 20,000 * 7 + 100,000 = 240,000 bytes long; without a limit the copies would take
    // 20,000 * 603 bytes, some 12 MB.
    for (int k = 0; k < 20'000; ++k)
        line += "[00:01]";
    line += std::string(100'000, 'x');
    auto start = std::chrono::steady_clock::now();
    Cues cues = subcues::parse_lrc(line);
    // Each cue carries its own copy of the cut text (600 characters and an ellipsis): the
    // copies stop at the budget a file of this size may yield.
    const std::size_t each = 603;
    ASSERT_FALSE(cues.empty());
    EXPECT_EQ(cues[0].text.size(), each);
    EXPECT_EQ(cues.size(), subcues::max_cue_text(line.size()) / each);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TimedText, Times) {
    struct Case {
        const char* expr;
        double frame_rate;
        std::optional<double> seconds;
    };
    // Frames are divided by the frame rate: 12 frames are 0.48 s at 25 and 0.4 s at 30. An
    // upper-case unit and a bare frame count give nothing, while a negative time is passed on as
    // it is.
    const Case cases[] = {{"10000000t", 30, 1.0},    {"00:00:01:12", 25, 1.48},
                          {"00:00:01:12", 30, 1.4},  {"1.5m", 30, 90},
                          {"500ms", 30, 0.5},        {"1h", 30, 3600},
                          {"10S", 30, {}},           {"10f", 30, {}},
                          {"00:00:01,500", 30, 1.5}, {"-2s", 30, -2}};
    for (const auto& c : cases) {
        auto t = subcues::parse_ttml_time(10'000'000, c.frame_rate, c.expr);
        ASSERT_EQ(t.has_value(), c.seconds.has_value()) << c.expr;
        if (t) {
            EXPECT_NEAR(*t, *c.seconds, 1e-9) << c.expr;
        }
    }
}

TEST(TimedText, Document) {
    // A tickRate of 0 can't divide, so 10,000,000 ticks a second apply and the first cue runs from
    // 1 to 2. A paragraph needs a begin and either an end or a dur (1 + 2.5 = 3.5), quoted and
    // finite. The prefixed tt:p is passed over while tt:br breaks the line, and the last paragraph
    // yields its cue although it is never closed.
    std::string doc =
        R"(<?xml version="1.0"?><tt xmlns="http://www.w3.org/ns/ttml" ttp:tickRate="0">
<body><div><param x="1"/>
<p begin="10000000t" end="20000000t"><span>Hello</span><br/><span>World</span></p>
<p begin='1s' dur="2.5s">a &amp; b<br />c<tt:br/>d</p>
<p begin="5s">no end</p>
<p end="9s">no begin</p>
<p begin="inf" end="nan">bad</p>
<p begin=6s end=7s>unquoted</p>
<p begin="10s" end="11s">x<br></br>y</p>
<tt:p begin="12s" end="13s">prefixed</tt:p>
<p begin="14s" end="15s">tail)";
    EXPECT_EQ(
        subcues::parse_ttml(doc),
        (Cues{{1, 2, "Hello\nWorld"}, {1, 3.5, "a & b\nc\nd"}, {10, 11, "xy"}, {14, 15, "tail"}}));
}

// Source line breaks and indentation inside a paragraph read as one space; only br elements
// and xml:space="preserve" break lines.
TEST(TimedText, ParagraphsOverSeveralSourceLines) {
    const std::string head = R"(<tt xmlns="http://www.w3.org/ns/ttml">)";
    struct Case {
        const char* name;
        std::string body; // inside the tt element
        Cues cues;
    };
    // Spaces are folded where they surround a line break; the double space and the tab within one
    // line stay. xml:space is inherited, so closing an element has to bring back its parent's
    // value: the empty div must not disturb that, the paragraph's own default wins for c and d,
    // and e and f come after the preserving div has closed.
    const Case cases[] = {
        {"spans on their own lines",
         "<body><div>\n  <p begin=\"19.764\" end=\"21.900\">\n    <span>When</span>\n"
         "    <span>you were</span>\r\n    <span>here</span>\n  </p>\n</div></body>",
         {{19.764, 21.9, "When you were here"}}},
        {"a break among the source lines",
         "<p begin=\"1s\" end=\"2s\">one\n  two<br/>\n  three\n</p>",
         {{1, 2, "one two\nthree"}}},
        {"a tag over two source lines",
         "<p begin=\"1s\" end=\"2s\"><span\n tts:color=\"red\">red</span>\ntext</p>",
         {{1, 2, "red text"}}},
        {"one-line paragraphs as written",
         "<p begin=\"1s\" end=\"2s\">a  b\tc<br/>d</p>",
         {{1, 2, "a  b\tc\nd"}}},
        {"preserve on the paragraph",
         "<p begin=\"1s\" end=\"2s\" xml:space=\"preserve\">a\nb</p>",
         {{1, 2, "a\nb"}}},
        {"preserve inherited from a div, default again after it",
         "<body><div xml:space=\"preserve\"><p begin=\"1s\" end=\"2s\">a\nb</p>"
         "<div/><p begin=\"3s\" end=\"4s\" xml:space=\"default\">c\nd</p></div>"
         "<p begin=\"5s\" end=\"6s\">e\nf</p></body>",
         {{1, 2, "a\nb"}, {3, 4, "c d"}, {5, 6, "e f"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subcues::parse_ttml(head + c.body + "</tt>"), c.cues) << c.name;
    // Preserve on the root holds for the whole document.
    EXPECT_EQ(subcues::parse_ttml(R"(<tt xml:space="preserve"><p begin="1s" end="2s">a
b</p></tt>)"),
              (Cues{{1, 2, "a\nb"}}));
}

TEST(TimedText, MarkupNestedTwoHundredThousandDeep) {
    // The depth comes twice, as divs around the paragraph and spans inside it, so neither finding
    // paragraphs nor collecting their text may use a stack frame per level.
    const std::string doc =
        R"(<tt xmlns="http://www.w3.org/ns/ttml"><body>)" +
        testdeep::nested("<div>",
                         R"(<p begin="1s" end="2s">)" + testdeep::nested("<span>", "x", "</span>") +
                             "</p>",
                         "</div>") +
        "</body></tt>";
    EXPECT_EQ(subcues::parse_ttml(doc), (Cues{{1, 2, "x"}}));
    const std::string sami = "<SAMI><BODY><SYNC Start=1000><P Class=KRCC>" +
                             testdeep::nested("<b>", "y", "</b>") +
                             "<SYNC Start=2000><P Class=KRCC>&nbsp;</BODY></SAMI>";
    EXPECT_EQ(subcues::parse_sami(sami), (Cues{{1, 2, "y"}}));
}

class SubtitleFiles : public ::testing::Test {
  protected:
    void SetUp() override { i18n::ui_language = 1; }
    std::filesystem::path write(std::string_view name, std::string_view bytes) {
        auto path = dir / name;
        oracle::write_file(path, bytes);
        return path;
    }
    oracle::TempDir dir;
};

const char* kSrtUtf8 = "1\n00:00:01,000 --> 00:00:02,000\n안녕하세요 café\n";

TEST_F(SubtitleFiles, EncodingsOfEveryKind) {
    std::string text = kSrtUtf8;
    struct Case {
        const char* iconv_name;
        const char* codepage; // nullptr: none given
        std::string prefix;
        std::string sample;
    };
    // iconv writes no mark for these two UTF-16 names, so prefix adds it. A mark beats the code
    // page: the second row is read as UTF-8 in spite of windows-1252. 똠 exists in CP949 but not in
    // the smaller EUC-KR set, so a decoder limited to that set would fail.
    const Case cases[] = {
        {"UTF-8", nullptr, "", "안녕하세요 café"},
        {"UTF-8", "windows-1252", "\xEF\xBB\xBF", "안녕하세요 café"},
        {"UTF-16LE", nullptr, "\xFF\xFE", "안녕하세요 café"},
        {"UTF-16BE", nullptr, "\xFE\xFF", "안녕하세요 café"},
        {"CP949", nullptr, "", "안녕하세요 똠방각하"},
        {"CP949", "cp949", "", "안녕하세요 똠방각하"},
        {"SHIFT_JIS", "shift_jis", "", "こんにちは"},
        {"GBK", "gbk", "", "你好世界"},
        {"BIG5-HKSCS", "big5", "", "你好世界"},
        {"CP1252", "windows-1252", "", "café €"},
    };
    for (const auto& c : cases) {
        std::string body = "1\n00:00:01,000 --> 00:00:02,000\n" + c.sample + "\n";
        auto path = write("a.srt", c.prefix + oracle::iconv_encode(body, c.iconv_name));
        auto cues = subcues::parse_subtitle(
            path, c.codepage ? std::optional<std::string_view>(c.codepage) : std::nullopt, 0);
        ASSERT_TRUE(cues) << c.iconv_name;
        EXPECT_EQ(*cues, (Cues{{1, 2, c.sample}}))
            << c.iconv_name << " " << (c.codepage ? c.codepage : "");
    }
    // Without the mark, the same bytes follow the code page.
    auto path =
        write("b.srt", oracle::iconv_encode("00:00:01,000 --> 00:00:02,000\né\n", "CP1252"));
    // Here é is the single byte E9. windows-1252 reads it, but it is neither complete UTF-8 nor a
    // complete Korean pair, so the fallback gives U+FFFD; an unknown label acts like auto.
    EXPECT_EQ(subcues::parse_subtitle(path, "windows-1252", 0)->at(0).text, "é");
    EXPECT_EQ(subcues::parse_subtitle(path, "auto", 0)->at(0).text, "\xEF\xBF\xBD");
    EXPECT_EQ(subcues::parse_subtitle(path, "no-such-label", 0)->at(0).text, "\xEF\xBF\xBD");
    auto repl = write("c.txt", "x");
    // The WHATWG standard maps this label to its replacement decoder, which turns any non-empty
    // input into one U+FFFD.
    EXPECT_EQ(subcues::decode_subtitle_bytes("abc", "iso-2022-kr"), "\xEF\xBF\xBD");
    (void)repl;
}

TEST_F(SubtitleFiles, SizeLimitAndFailures) {
    auto exact = dir / "big.srt";
    // 64 * 1024 * 1024 bytes is the largest size accepted, and one more is refused. Growing the
    // file with resize_file fills it with zeros, which parse without an error.
    std::filesystem::resize_file(write("big.srt", ""), 67'108'864);
    EXPECT_TRUE(subcues::parse_subtitle(exact, std::nullopt, 0));
    std::filesystem::resize_file(exact, 67'108'865);
    EXPECT_EQ(subcues::parse_subtitle(exact, std::nullopt, 0).error(),
              "The subtitle file is too large");
    EXPECT_EQ(subcues::parse_subtitle(dir / "missing.srt", std::nullopt, 0).error(),
              "Can't open the subtitle file: No such file or directory (os error 2)");
    EXPECT_EQ(subcues::parse_subtitle(dir.path(), std::nullopt, 0).error(),
              "Is a directory (os error 21)");
    EXPECT_TRUE(subcues::parse_subtitle(write("empty.srt", ""), std::nullopt, 0)->empty());
    auto fifo = dir / "pipe.srt";
    // Opening a pipe for reading normally waits for a writer, and /dev/zero has no end, so both
    // have to be turned down without such a wait or the test could hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(subcues::parse_subtitle(fifo, std::nullopt, 0));
    EXPECT_FALSE(subcues::parse_subtitle("/dev/zero", std::nullopt, 0));
}

TEST_F(SubtitleFiles, ReaderByExtensionOrContent) {
    std::string vtt = "WEBVTT\n\n00:01.000 --> 00:02.000\nvtt\n";
    std::string lrc = "[00:12.00]lyric\n";
    std::string ass = "[Script Info]\n[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,ass\n";
    std::string ttml =
        "<tt xmlns=\"http://www.w3.org/ns/ttml\"><p begin=\"1s\" end=\"2s\">t</p></tt>";
    std::string sami =
        "<SAMI><BODY><SYNC Start=1000><P Class=KRCC>s<SYNC Start=2000><P Class=KRCC>&nbsp;";
    struct Case {
        const char* name;
        std::string body;
        Cues cues;
    };
    // The last extension decides, in any letter case, while .txt and .dat leave the choice to the
    // content, so notes.srt.txt is judged by its text. ASS under .txt gives an empty list and no
    // error. The lyric has no end of its own and gets 12 + 5 = 17.
    const Case cases[] = {
        {"MOVIE.SRT", kSrtUtf8, {{1, 2, "안녕하세요 café"}}},
        {".srt", vtt, {{1, 2, "vtt"}}},
        {"notes.srt.txt", "1\n00:00:01,000 --> 00:00:02,000\nnum\n", {{1, 2, "num"}}},
        {"a.txt", vtt, {{1, 2, "vtt"}}},
        {"a.txt", lrc, {{12, 17, "lyric"}}},
        {"a.txt", ass, {}},
        {"a.ass", ass, {{1, 2, "ass"}}},
        {"a.xml", ttml, {{1, 2, "t"}}},
        {"a.dat", ttml + " ttml", {{1, 2, "t"}}},
        {"a.txt", sami, {{1, 2, "s"}}},
        {"a.smi", sami, {{1, 2, "s"}}},
    };
    for (const auto& c : cases) {
        auto cues = subcues::parse_subtitle(write(c.name, c.body), std::nullopt, 0);
        ASSERT_TRUE(cues) << c.name;
        EXPECT_EQ(*cues, c.cues) << c.name << ": " << c.body;
    }
}

TEST(SrtWriter, Blocks) {
    EXPECT_EQ(subcues::write_srt(0, {1.5, 3.25, "Hi\nthere"}),
              "1\r\n00:00:01,500 --> 00:00:03,250\r\nHi\r\nthere\r\n\r\n");
    struct Case {
        double seconds;
        const char* text;
    };
    // Times are rounded to the millisecond, not cut: 1.2345 becomes 1,235. Negative and NaN values
    // count as 0, and 360000 seconds give a three-digit hour.
    const Case cases[] = {{1.2345, "00:00:01,235"}, {0.0005, "00:00:00,001"},
                          {3725.5, "01:02:05,500"}, {360000, "100:00:00,000"},
                          {-3, "00:00:00,000"},     {NAN, "00:00:00,000"}};
    // Position 3 skips the number line, a 1 and its two-character line end, to reach the start
    // time.
    for (const auto& c : cases)
        EXPECT_EQ(subcues::write_srt(0, {c.seconds, 0, "x"}).substr(3, std::strlen(c.text)), c.text)
            << c.seconds;
}

TEST(TextHelpers, PercentDecode) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A percent sign without two hex digits stays as it is, so %%41 keeps the first sign and
    // decodes the rest. A plus is not a space here, and decoded bytes that break off inside a
    // UTF-8 character become U+FFFD.
    const Case cases[] = {{"%41%62", "Ab"}, {"100%", "100%"}, {"%4", "%4"},
                          {"%zz", "%zz"},   {"%C3%A9", "é"},  {"%E2%82", "\xEF\xBF\xBD"},
                          {"a+b", "a+b"},   {"%%41", "%A"}};
    for (const auto& c : cases)
        EXPECT_EQ(subcues::percent_decode(c.in), c.out) << c.in;
}

TEST(TextHelpers, FileUrlsAndBaseNames) {
    // A local file URL is trimmed and decoded, and a plain path comes back as it is, its drive
    // letter not taken for a scheme. A host, another scheme or a capital in File gives nullopt.
    EXPECT_EQ(subcues::file_url_to_path("  file:///home/a%20b.mkv "), "/home/a b.mkv");
    EXPECT_EQ(subcues::file_url_to_path("File:///x"), std::nullopt);
    EXPECT_EQ(subcues::file_url_to_path("https://example.com/a.mkv"), std::nullopt);
    EXPECT_EQ(subcues::file_url_to_path("file://server/share"), std::nullopt);
    EXPECT_EQ(subcues::file_url_to_path("C:/x/y.mkv"), "C:/x/y.mkv");
    struct Case {
        std::string in, out;
    };
    // Query and fragment go, and %3A is decoded to a colon that then turns into an underscore. One
    // extension is removed, so a.tar.gz gives a.tar, but a leading dot starts none. 130 letters
    // are cut to 120, and a name with nothing usable left becomes subtitle.
    const Case cases[] = {
        {"C:\\Videos\\Movie.Name.2020.mkv", "Movie.Name.2020"},
        {"https://h.example/dir/Ep%201.mp4?x=1#t", "Ep 1"},
        {"https://h.example/dir/", "dir"},
        {"https://localhost", "localhost"},
        {"file:///x/a%3Ab.srt", "a_b"},
        {"/", "subtitle"},
        {"/v/...", "subtitle"},
        {"https://h.example/%20%20", "subtitle"},
        {"/v/. . .", ". "},
        {"/v/" + std::string(130, 'n') + ".mkv", std::string(120, 'n')},
        {"/v/a.tar.gz", "a.tar"},
        {"/v/.hidden", ".hidden"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subcues::media_base_name(c.in), c.out) << c.in;
}

TEST(TextHelpers, SaveText) {
    oracle::TempDir dir;
    struct Case {
        std::string text, bytes;
    };
    // Saved text starts with a UTF-8 mark, even when empty, and \n becomes \r\n; a pair already
    // there isn't doubled, and a lone \r stays.
    const Case cases[] = {{"a\nb", "\xEF\xBB\xBF"
                                   "a\r\nb"},
                          {"a\r\nb", "\xEF\xBB\xBF"
                                     "a\r\nb"},
                          {"a\rb", "\xEF\xBB\xBF"
                                   "a\rb"},
                          {"", "\xEF\xBB\xBF"}};
    for (const auto& c : cases) {
        // The two folders don't exist on the first pass, so save_text has to create them; later
        // passes replace the same file.
        auto path = dir / "new" / "folder" / "out.txt";
        ASSERT_TRUE(subcues::save_text(path, c.text));
        EXPECT_EQ(oracle::read_file(path), c.bytes);
    }
    // A failed write answers the system's text alone.
    std::filesystem::create_directories(dir / "taken");
    EXPECT_EQ(subcues::save_text(dir / "taken", "x").error(), "Is a directory (os error 21)");
    oracle::write_file(dir / "file", "x");
    EXPECT_EQ(subcues::save_text(dir / "file" / "out.txt", "x").error(),
              "Not a directory (os error 20)");
}

} // namespace
