/*
 * Checks the ordering used for file names, first on chosen pairs and then as a mathematical order
 * over random names. Names compare by lowered letters and by the value of digit runs, and the raw
 * bytes decide between names still equal after that. The chosen pairs fix the exact result, while
 * the random part checks the properties that sorting depends on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "history/library.hpp"

namespace {

using library::natural_cmp;

struct OrderCase {
    std::string a, b;
    int expected; // -1 less, 0 equal, 1 greater
};

// Turns the ordering into a number that can be negated for the swapped pair and printed when a
// check fails.
int sign(std::strong_ordering o) {
    return o < 0 ? -1 : (o > 0 ? 1 : 0);
}

TEST(NaturalCmp, OrdersNamesAsPeopleReadThem) {
    // 007 and 7 have the same value, so bytes decide, but a later difference goes first: 007b
    // follows 7a because b follows a. _x sorts before Ax, though '_' is above 'A' in ASCII,
    // because letters are lowered before comparing. The 23 nines against a 24-digit number exceed
    // 64 bits, so the digits can't be read into a plain integer.
    const std::vector<OrderCase> cases = {
        {"file2", "file10", -1},
        {"file10", "file9", 1},
        {"a1b2", "a1b10", -1},
        {"007", "7", -1},
        {"7", "007", 1},
        {"007b", "7a", 1},
        {"x0", "x00", -1},
        {"abc", "ABD", -1},
        {"ABC", "abc", -1},
        {"abc", "abc", 0},
        {"", "", 0},
        {"", "a", -1},
        {"a", "a1", -1},
        {"1a", "a", -1},
        {"_x", "ax", -1},
        {"_x", "Ax", -1},
        {std::string(23, '9'), "1" + std::string(23, '0'), -1},
        {"\xC3\x9F", "ss", 1},        // sharp s is not folded
        {"\xCE\xA3", "\xCF\x83", -1}, // capital and small sigma: bytes decide
        {"\xC4\xB0", "i", 1},         // U+0130 lowers to i + U+0307
        {"\xEF\xBC\x91", "1", 1},     // a full-width digit is no number
        {"ep01.mkv", "ep1.mkv", -1},
        {"\xC3\x84pfel", "\xC3\xA4pfel", -1}, // A/a with diaeresis: equal until the bytes
        {"\xC3\xA4x", "\xC3\x84y", -1},       // ... which decide only at the end
        {"\xED\x95\x9C"
         "2",
         "\xED\x95\x9C"
         "10",
         -1}, // Hangul then digits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(natural_cmp(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(natural_cmp(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(NaturalCmp, IsAStrictTotalOrderOverRandomNames) {
    // A fixed seed gives the same names on each run with the same library. The pieces are picked
    // to make near ties: both cases of a letter, zeros in front of numbers, and U+0130, whose
    // lowered form begins with i.
    std::mt19937 rng(12345);
    const std::vector<std::string> pieces = {"a", "A",        "b",        "0",        "00",
                                             "1", "9",        "10",       "_",        ".",
                                             " ", "\xC3\xA4", "\xC3\x84", "\xC4\xB0", "i"};
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), len(0, 5);
    std::vector<std::string> names;
    for (int n = 0; n < 300; ++n) {
        std::string name;
        for (std::size_t k = len(rng); k > 0; --k)
            name += pieces[pick(rng)];
        names.push_back(name);
    }
    for (const auto& a : names) {
        for (const auto& b : names) {
            auto ab = natural_cmp(a, b);
            EXPECT_EQ(sign(ab), -sign(natural_cmp(b, a))) << a << " / " << b;
            // Two names may compare equal just when they are the same bytes. Otherwise different
            // files could pass for one in a sorted set.
            EXPECT_EQ(ab == 0, a == b) << a << " / " << b;
        }
    }
    std::sort(names.begin(), names.end(), library::NaturalLess{});
    // Transitivity, checked on sorted triples drawn at random.
    std::uniform_int_distribution<std::size_t> idx(0, names.size() - 1);
    for (int n = 0; n < 20000; ++n) {
        std::size_t i = idx(rng), j = idx(rng), k = idx(rng);
        // The middle index is the sum less the outer two: for 7, 2 and 5 that is 14 - 2 - 7 = 5.
        // It also holds when indices repeat.
        std::size_t lo = std::min({i, j, k}), hi = std::max({i, j, k}), mid = i + j + k - lo - hi;
        // Equality is allowed because the random names can contain duplicates and an index can be
        // drawn twice.
        EXPECT_LE(sign(natural_cmp(names[lo], names[mid])), 0);
        EXPECT_LE(sign(natural_cmp(names[mid], names[hi])), 0);
        EXPECT_LE(sign(natural_cmp(names[lo], names[hi])), 0);
    }
}

} // namespace
