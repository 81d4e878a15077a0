/*
 * Checks the small text helpers: trimming, decimal parsing, file-name cleaning, UTF-8 counting,
 * the FNV-1a key and name folding. Each test calls pure functions on literal inputs and compares
 * the results, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hash.hpp"
#include "base/names.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace {

TEST(Trim, UnicodeWhiteSpaceAtEitherEnd) {
    struct Case {
        std::string in, both, start, end;
    };
    // Bytes are spelled out so that white space of several bytes and a broken sequence are
    // visible. Trimming must take a whole character or nothing: the lone \xC2 is also the first
    // byte of U+00A0, yet it stays.
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {" \t a b \n", "a b", "a b \n", " \t a b"},
        {"\xE3\x80\x80x\xC2\xA0", "x", "x\xC2\xA0", "\xE3\x80\x80x"},         // U+3000, U+00A0
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"}, // U+200B is not space
        {"\xC2", "\xC2", "\xC2", "\xC2"}, // a cut sequence stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim(c.in), c.both) << c.in;
        EXPECT_EQ(text::trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
        EXPECT_EQ(text::is_blank(c.in), c.both.empty()) << c.in;
    }
}

TEST(ParseDecimal, ThePlainFormOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    // Too large a number becomes infinity and too small a one 0, neither is a failure. White
    // space, a second sign, hexadecimal and a decimal comma are refused.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"1.5", 1.5},         {"-2", -2.0},          {"+3e2", 300.0},        {".5", 0.5},
        {"INF", inf},         {"-Infinity", -inf},   {"1e999", inf},         {"1e-999", 0.0},
        {"", std::nullopt},   {"+-1", std::nullopt}, {"0x10", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"1,5", std::nullopt},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(text::parse_decimal(in), want) << in;
    // NaN is unequal to itself, so it cannot stand in the table. The fallback 0 makes a refused
    // parse fail here.
    EXPECT_TRUE(std::isnan(text::parse_decimal("nan").value_or(0)));
}

TEST(TextHelpers, NamesCaseAndCounts) {
    EXPECT_EQ(text::file_name_safe("a<b>:c\"/d\\e|f?g*\x01h\xC2\x85i 한"),
              "a_b__c__d_e_f_g__h_i 한");
    EXPECT_EQ(text::replace_all("a--b--", "--", "+"), "a+b+");
    // Matches are taken from the left without overlap: the first two letters become b and the
    // third stays.
    EXPECT_EQ(text::replace_all("aaa", "aa", "b"), "ba");
    EXPECT_TRUE(text::istarts_with_ascii("WEBVTT file", "webvtt"));
    EXPECT_FALSE(text::istarts_with_ascii("WEB", "webvtt"));
    EXPECT_EQ(unicode::char_count("a한\xF0\x9F\x8E\xB5"), 3u);
    EXPECT_EQ(unicode::prefix_chars("a한b", 2), "a한");
}

TEST(Fnv1a64, KeyFormMatchesKnownValues) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "cbf29ce484222325"},
        {"a", "af63dc4c8601ec8c"},
        {"foobar", "85944171f73967e8"},
    };
    for (const auto& [input, key] : cases)
        EXPECT_EQ(hash::fnv1a64_key(input), key) << input;
    // Keys are padded with zeros to 16 digits.
    EXPECT_EQ(hash::to_key(0x1f), "000000000000001f");
    EXPECT_NE(hash::fnv1a64_key("Movie.mkv"), hash::fnv1a64_key("movie.mkv"));
    EXPECT_NE(hash::fnv1a64_key("a"), hash::fnv1a64_key("a "));
    static_assert(hash::fnv1a64("") == 0xcbf29ce484222325ULL);
}

TEST(FoldName, LettersAndNumbersLowerCased) {
    EXPECT_EQ(names::fold_name("Jazz 24 FM"), "jazz24fm");
    EXPECT_EQ(names::fold_name("jazz-24fm"), "jazz24fm");
    EXPECT_EQ(names::fold_name("Radio (HD)"), names::fold_name("radio hd"));
    // Lower-casing can lengthen a name: this one letter becomes i and a combining dot, U+0307.
    EXPECT_EQ(names::fold_name("\xC4\xB0"), "i\xCC\x87"); // İ
    EXPECT_EQ(names::fold_name("KBS 클래식 FM ½ ²"), "kbs클래식fm½²");
    EXPECT_EQ(names::fold_name("ÉCOLE"), "école");
    EXPECT_EQ(names::fold_name("!!! ... ?"), "");
}

} // namespace
