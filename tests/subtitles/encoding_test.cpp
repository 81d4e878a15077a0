#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "oracle.hpp"

namespace {

using encoding::Encoding;

// Keeps empty lines and whatever follows the last line feed, so "a\nb\n" gives "a", "b" and "".
// Both sides of a comparison get that extra last entry.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the last line; the
    // size test comes first and keeps text[i] in range.
    for (std::size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return lines;
}

// The cast matters where char is signed: 0xE9 would otherwise be formatted as a negative number.
// The trailing space separates the dump from the next word in a message.
std::string hex(std::string_view bytes) {
    std::string out;
    for (char c : bytes)
        out += fmt::format("{:02X} ", static_cast<unsigned char>(c));
    return out;
}

// Node's legacy decoders are ICU's: at malformed or unassigned bytes they give C1 controls,
// private-use characters or U+001A where the standard gives U+FFFD (and Node 20 reads
// windows-1252 as ISO-8859-1). The sweeps compare mapped characters only; the error rules are
// tested against the standard directly.
bool node_mapped(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        // Zero stands for "no next byte" and falls in none of the ranges below.
        auto n = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // In UTF-8, C2 80-9F are the C1 controls, EE and EF 80-A3 lead the private-use area
        // U+E000-U+F8FF, and EF BF leads U+FFC0-U+FFFF, which includes U+FFFD. 1A, C2, EE and EF
        // can't be continuation bytes, so a plain scan finds them only where a character starts.
        if (b == 0x1A || (b == 0xC2 && n >= 0x80 && n <= 0x9F) || b == 0xEE ||
            (b == 0xEF && n >= 0x80 && n <= 0xA3) || (b == 0xEF && n == 0xBF))
            return false;
    }
    return true;
}

// Decodes every sequence, one per line, with ours and with Node, and lists where they differ.
void expect_same_as_node(std::string_view label, const std::vector<std::string>& sequences) {
    // A sequence must not hold a line feed itself, or the lines would no longer match the
    // sequences. The line feed also ends a sequence that was cut short; a decoder that swallowed
    // it would fail the line count below.
    std::string input;
    for (const auto& s : sequences)
        input += s + "\n";
    auto expected = oracle::node_decode(label, input);
    // A failed ASSERT leaves only this function, so a caller that loops over labels goes on to the
    // next one.
    ASSERT_TRUE(expected) << label;
    auto encoding = encoding::for_label(label);
    ASSERT_TRUE(encoding) << label;
    auto ours = split_lines(encoding::decode(*encoding, input));
    auto theirs = split_lines(*expected);
    ASSERT_EQ(ours.size(), theirs.size()) << label;
    int reported = 0;
    // Counts sequences and not lines, as the lines have one more entry after the last line feed.
    // The increment comes last in the condition: each real difference is counted, but only the
    // first twelve are printed.
    for (std::size_t i = 0; i < sequences.size(); ++i)
        if (ours[i] != theirs[i] && node_mapped(theirs[i]) && ++reported <= 12)
            ADD_FAILURE() << label << ": " << hex(sequences[i]) << "ours " << hex(ours[i])
                          << "node " << hex(theirs[i]);
    EXPECT_EQ(reported, 0) << label << " differs in " << reported << " sequences";
}

// A skip in SetUp keeps the test body from running, so the tests of this fixture can take Node for
// granted.
class NodeOracle : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!oracle::have_node())
            GTEST_SKIP() << "node is not installed";
    }
};

TEST_F(NodeOracle, SingleByteEncodingsMatchEveryHighByte) {
    std::vector<std::string> bytes;
    // The counter is an int because an unsigned char could never pass 0xFF and end the loop.
    for (int b = 0x80; b <= 0xFF; ++b)
        bytes.emplace_back(1, static_cast<char>(b));
    for (auto label :
         {"ibm866",        "iso-8859-2",   "iso-8859-3",   "iso-8859-4",   "iso-8859-5",
          "iso-8859-6",    "iso-8859-7",   "iso-8859-8",   "iso-8859-8-i", "iso-8859-10",
          "iso-8859-13",   "iso-8859-14",  "iso-8859-15",  "koi8-r",       "macintosh",
          "windows-874",   "windows-1250", "windows-1251", "windows-1252", "windows-1253",
          "windows-1254",  "windows-1255", "windows-1256", "windows-1257", "windows-1258",
          "x-mac-cyrillic"})
        expect_same_as_node(label, bytes);
    // Node has no ISO-8859-16, and its KOI8-U lacks the standard's two Belarusian letters.
    std::vector<std::string> koi8u;
    // The two bytes left out here are checked by hand in the next test.
    for (int b = 0x80; b <= 0xFF; ++b)
        if (b != 0xAE && b != 0xBE)
            koi8u.emplace_back(1, static_cast<char>(b));
    expect_same_as_node("koi8-u", koi8u);
}

TEST(EncodingDecode, TablesTheConvertersGetWrong) {
    using encoding::decode;
    // The two letters are U+045E and U+040E.
    EXPECT_EQ(decode(Encoding::Koi8U, "\xAE\xBE"), "\xD1\x9E\xD0\x8E");
    EXPECT_EQ(decode(Encoding::Iso8859_16, "\xA4"), "\xE2\x82\xAC");
    // 0x81 has no character in windows-1252 and decodes to the control U+0081 rather than to
    // U+FFFD.
    EXPECT_EQ(decode(Encoding::Windows1252, "\x80\x81"), "\xE2\x82\xAC\xC2\x81");
    // Both A3 A0 and A1 A1 must give the ideographic space U+3000.
    for (auto chinese : {Encoding::Gbk, Encoding::Gb18030})
        EXPECT_EQ(decode(chinese, "\xA3\xA0\xA1\xA1"), "\xE3\x80\x80\xE3\x80\x80");
}

// Gives each lead 208 trails, from 0x30 to 0xFF, valid or not; leads 0x80 to 0xFF make 26,624
// pairs. Line feeds must stay out because they separate the sequences.
std::vector<std::string> all_pairs(int lead_lo, int lead_hi) {
    std::vector<std::string> pairs;
    for (int lead = lead_lo; lead <= lead_hi; ++lead)
        for (int trail = 0x30; trail <= 0xFF; ++trail)
            if (trail != '\n')
                pairs.push_back({static_cast<char>(lead), static_cast<char>(trail)});
    return pairs;
}

TEST_F(NodeOracle, EucKrMatchesEveryPair) {
    expect_same_as_node("euc-kr", all_pairs(0x80, 0xFF));
}
TEST_F(NodeOracle, ShiftJisMatchesEveryPair) {
    expect_same_as_node("shift_jis", all_pairs(0x80, 0xFF));
}
// GBK shares its decoder with gb18030, where a trail of 0x30 to 0x39 opens a four-byte sequence.
// The line feed after the pair breaks that off and must still come out as a line end.
TEST_F(NodeOracle, GbkMatchesEveryPair) {
    expect_same_as_node("gbk", all_pairs(0x80, 0xFF));
}
TEST_F(NodeOracle, Big5MatchesEveryPair) {
    expect_same_as_node("big5", all_pairs(0x80, 0xFF));
}
TEST_F(NodeOracle, EucJpMatchesEveryPair) {
    auto pairs = all_pairs(0x80, 0xFF);
    // Node reads 8E E0-E2 and the IBM rows of JIS X 0212 where the standard has nothing.
    std::erase_if(pairs, [](const std::string& p) {
        // The second byte needs the cast, since a signed char would never be greater than 0xDF.
        return p[0] == '\x8E' && static_cast<unsigned char>(p[1]) > 0xDF;
    });
    // 8F introduces three-byte JIS X 0212 characters. The leads stop at F2, before the IBM rows,
    // and every seventh trail is taken: 82 leads times 14 trails.
    for (int lead = 0xA1; lead <= 0xF2; ++lead)
        for (int trail = 0xA1; trail <= 0xFE; trail += 7)
            pairs.push_back({'\x8F', static_cast<char>(lead), static_cast<char>(trail)});
    expect_same_as_node("euc-jp", pairs);
}

TEST_F(NodeOracle, Gb18030FourByteSequences) {
    std::vector<std::string> seqs;
    // All four-byte sequences would be over a million, so each position moves in steps: 42 * 5 *
    // 12 * 3 = 7560 sequences.
    for (int a = 0x81; a <= 0xFE; a += 3)
        for (int b = 0x30; b <= 0x39; b += 2)
            for (int c = 0x81; c <= 0xFE; c += 11)
                for (int d = 0x30; d <= 0x39; d += 4)
                    seqs.push_back({char(a), char(b), char(c), char(d)});
    seqs.push_back("\x81\x30\x81");     // cut short
    seqs.push_back("\x81\x30\x81\x41"); // bad fourth byte
    seqs.push_back("\x81\x30\x41");     // bad third byte
    expect_same_as_node("gb18030", seqs);
}

TEST_F(NodeOracle, MalformedUtf8AndUtf16) {
    // The byte order mark stands last on purpose: only at the start of the input would it be
    // stripped, and here it must stay a character.
    std::vector<std::string> utf8 = {
        "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80",     "\xF0\x9F\x98",
        "\xE2\x82", "a\xFFz",       "\xC3\xA9\x80", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF"};
    expect_same_as_node("utf-8", utf8);
    for (auto label : {"utf-16le", "utf-16be"}) {
        // These are decoded one at a time, since a one-byte line feed would shift the two-byte
        // units. The explicit lengths keep the zero bytes, at which a plain literal would end.
        // Each input is read in both byte orders, so 3D D8 00 DE is U+1F600 in one and something
        // else in the other.
        for (auto bytes : {std::string("\x00\xD8\x41\x00", 4), std::string("\x00\xDC", 2),
                           std::string("\x41\x00\x42", 3), std::string("\x3D\xD8\x00\xDE", 4),
                           std::string("\xD8\x3D\xDE\x00", 4), std::string("\x00\xD8", 2)}) {
            auto expected = oracle::node_decode(label, bytes);
            ASSERT_TRUE(expected);
            EXPECT_EQ(encoding::decode(*encoding::for_label(label), bytes), *expected)
                << label << " " << hex(bytes);
        }
    }
}

TEST(EncodingLabels, MatchNodeNames) {
    if (!oracle::have_node())
        GTEST_SKIP();
    // Node reports the encoding's name in lower case; labels of the replacement encoding throw.
    for (auto label : {" Shift_JIS ", "CP1252", "latin1", "ascii", "ks_c_5601-1987", "x-sjis",
                       "UTF8", "utf-16", "unicodefffe", "gb2312", "big5-hkscs", "koi8-ru",
                       "iso-8859-8-i", "dos-874", "x-mac-ukrainian", "csiso2022jp"}) {
        // Both sides only have to accept the label; which encoding a label selects is checked in
        // LookupRules.
        auto encoding = encoding::for_label(label);
        ASSERT_TRUE(encoding) << label;
        EXPECT_TRUE(oracle::node_decode(label, "a")) << label;
    }
}

// A `node` on PATH that is not the build's (Debian's older one, or none) is never asked.
TEST(EncodingLabels, TheOracleIsTheBuildsNode) {
    oracle::TempDir bin;
    oracle::write_file(bin / "node", "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(bin / "node", std::filesystem::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + saved).c_str(), 1);
    // Both results are stored and PATH is put back before anything is checked, so later tests see
    // the old PATH whatever the outcome.
    const bool ran = oracle::have_node();
    const auto decoded = oracle::node_decode("utf-8", "a");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(ran);
    EXPECT_EQ(decoded, "a");
}

TEST(EncodingLabels, LookupRules) {
    // Not one of the standard's labels, but accepted here as a name for EUC-KR.
    EXPECT_EQ(encoding::for_label("cp949"), Encoding::EucKr);
    EXPECT_EQ(encoding::for_label("\t EUC-KR\n"), Encoding::EucKr);
    EXPECT_EQ(encoding::for_label("iso-2022-kr"), Encoding::Replacement);
    EXPECT_EQ(encoding::for_label("latin1"), Encoding::Windows1252);
    EXPECT_FALSE(encoding::for_label("auto"));
    EXPECT_FALSE(encoding::for_label("utf-32"));
    // A no-break space is neither a hyphen nor white space to be trimmed, so this matches no
    // label.
    EXPECT_FALSE(encoding::for_label("euc\xC2\xA0kr"));
    EXPECT_EQ(encoding::name(Encoding::ShiftJis), "Shift_JIS");
}

TEST(EncodingDecode, Basics) {
    EXPECT_EQ(encoding::decode(Encoding::EucKr, "\xB0\xA1"), "\xEA\xB0\x80"); // U+AC00
    EXPECT_EQ(encoding::decode(Encoding::EucKr, "\xB0"), "\xEF\xBF\xBD");
    EXPECT_EQ(encoding::decode(Encoding::EucKr, "\x81\x41"), "\xEA\xB0\x82"); // extended Hangul
    // Bytes from 0x80 up move to U+F780 and on, so 0x80 becomes EF 9E 80.
    EXPECT_EQ(encoding::decode(Encoding::XUserDefined, "a\x80"), "a\xEF\x9E\x80");
    // 0x80 stands for itself in Shift_JIS, while 0x81 is a lead byte with nothing after it.
    EXPECT_EQ(encoding::decode(Encoding::ShiftJis, "\x80\x81"), "\xC2\x80\xEF\xBF\xBD");
    // 0xFF can't be a lead, so the 0 after it is read normally. The expected text is split in two
    // because "\xBD0" would be one overlong hex escape.
    EXPECT_EQ(encoding::decode(Encoding::EucKr, "\xFF\x30"), "\xEF\xBF\xBD"
                                                             "0");
    // The replacement encoding gives a single U+FFFD however long the input is, and nothing for
    // empty input.
    EXPECT_EQ(encoding::decode(Encoding::Replacement, "abc"), "\xEF\xBF\xBD");
    EXPECT_EQ(encoding::decode(Encoding::Replacement, ""), "");
    EXPECT_EQ(encoding::decode(Encoding::Windows1252, "\x80\x81"), "\xE2\x82\xAC\xC2\x81");
    EXPECT_TRUE(encoding::is_utf8("plain \xEA\xB0\x80"));
    // These bytes would encode the surrogate U+D800, which UTF-8 doesn't allow.
    EXPECT_FALSE(encoding::is_utf8("\xED\xA0\x80"));
}

// Where Node's decoders give their own error output, the sweeps above skip the case. These are
// the same kinds of bytes, with the results worked out by hand from the Encoding Standard's
// decoder steps (an ASCII byte after a bad lead is given back and read again; the pointer
// ranges and the four special Big5 pointers need no index).
TEST(EncodingStandard, MalformedBytesGiveTheStandardsReplacements) {
    struct Case {
        const char* label;
        std::string bytes;
        const char* expected;
    };
    // A bad trail from 0x80 up is used up with its lead: in EUC-KR 81 80 gives one U+FFFD, but 81
    // 7F gives U+FFFD and 7F. Four-byte gb18030 pointers are (a-0x81)*12600 + (b-0x30)*1260 +
    // (c-0x81)*10 + (d-0x30). So 84 31 A4 39 is 39419, the end of the first range, and E3 32 9A 35
    // is 1237575, the last valid one, U+10FFFF; one more in either case gives U+FFFD.
    const Case cases[] = {
        {"euc-kr", "\x80", "\uFFFD"},
        {"euc-kr", "\xFF", "\uFFFD"},
        {"euc-kr", "\x81", "\uFFFD"},
        {"euc-kr", "\x81\x30",
         "\uFFFD"
         "0"},
        {"euc-kr", "\x81\x5B", "\uFFFD["},
        {"euc-kr", "\x81\x7F", "\uFFFD\x7F"},
        {"euc-kr", "\x81\x80", "\uFFFD"},
        {"euc-kr", "\x81\x41", "\uAC02"},
        {"shift_jis", "\x80", "\u0080"},
        {"shift_jis", "\xA0", "\uFFFD"},
        {"shift_jis", "\xFD", "\uFFFD"},
        {"shift_jis", "\xA1\xDF", "\uFF61\uFF9F"},
        {"shift_jis", "\x81", "\uFFFD"},
        {"shift_jis", "\x81\x20", "\uFFFD "},
        {"shift_jis", "\x81\x7F", "\uFFFD\x7F"},
        {"shift_jis", "\x81\xFD", "\uFFFD"},
        {"shift_jis", "\xF0\x40", "\uE000"}, // the user-defined rows map to private use
        {"shift_jis", "\xF9\xFC", "\uE757"},
        {"shift_jis", "\x81\x40", "\u3000"},
        {"gb18030", "\x80", "\u20AC"},
        {"gb18030", "\xFF", "\uFFFD"},
        {"gb18030", "\x81", "\uFFFD"},
        {"gb18030", "\x81\x7F", "\uFFFD\x7F"},
        {"gb18030", "\x81\x30\x20",
         "\uFFFD"
         "0 "},
        {"gb18030", "\x81\x30\x81\x20",
         "\uFFFD"
         "0\uFFFD "},
        {"gb18030", "\x81\x30\x81\x30", "\u0080"},
        {"gb18030", "\x84\x31\xA4\x39", "\uFFFF"},
        {"gb18030", "\x84\x31\xA5\x30", "\uFFFD"}, // between the two pointer ranges
        {"gb18030", "\xE3\x32\x9A\x35", "\U0010FFFF"},
        {"gb18030", "\xE3\x32\x9A\x36", "\uFFFD"},
        {"gbk", "\x80", "\u20AC"},
        {"gbk", "\x81\x20", "\uFFFD "},
        {"big5", "\x80", "\uFFFD"},
        {"big5", "\xFF", "\uFFFD"},
        {"big5", "\x81", "\uFFFD"},
        {"big5", "\x81\x40", "\uFFFD@"}, // the index begins at pointer 942
        {"big5", "\xA1\x7F", "\uFFFD\x7F"},
        {"big5", "\x88\x62", "\u00CA\u0304"},
        {"big5", "\x88\x64", "\u00CA\u030C"},
        {"big5", "\x88\xA3", "\u00EA\u0304"},
        {"big5", "\x88\xA5", "\u00EA\u030C"},
        {"big5", "\xA4\x40", "\u4E00"},
        {"euc-jp", "\x80", "\uFFFD"},
        {"euc-jp", "\xA0", "\uFFFD"},
        {"euc-jp", "\xFF", "\uFFFD"},
        {"euc-jp", "\x8E\xA1\x8E\xDF", "\uFF61\uFF9F"},
        {"euc-jp", "\x8E\xE0", "\uFFFD"},
        {"euc-jp", "\x8E\x41",
         "\uFFFD"
         "A"},
        {"euc-jp", "\xA1\x20", "\uFFFD "},
        {"euc-jp", "\x8F", "\uFFFD"},
        {"euc-jp", "\x8F\xA1", "\uFFFD"},
        {"euc-jp", "\x8F\xA1\x41",
         "\uFFFD"
         "A"},
        {"euc-jp", "\xA4\xA2", "\u3042"},
    };
    for (const auto& c : cases) {
        const auto encoding = encoding::for_label(c.label);
        ASSERT_TRUE(encoding) << c.label;
        // Compared as hex so that a failure shows control and combining characters, which would be
        // hard to see as text.
        EXPECT_EQ(hex(encoding::decode(*encoding, c.bytes)), hex(c.expected))
            << c.label << ": " << hex(c.bytes);
    }
}

TEST(EncodingDecode, Iso2022JpWithNode) {
    if (!oracle::have_node())
        GTEST_SKIP();
    // ESC $ B switches to two-byte JIS X 0208, where $" and $$ are the kana U+3042 and U+3044, and
    // ESC ( B returns to ASCII for the z.
    std::string bytes = "a\x1B$B$\"$$\x1B(Bz";
    auto expected = oracle::node_decode("iso-2022-jp", bytes);
    ASSERT_TRUE(expected);
    EXPECT_EQ(encoding::decode(Encoding::Iso2022Jp, bytes), *expected);
}

} // namespace
