/*
 * Decodes, trims, splits, compares and rewrites UTF-8 text. The white-space functions step through
 * it with decode_utf8_at and look each code point up in one table, while the case functions change
 * ASCII letters and leave other bytes alone. Trimming and splitting return views into the caller's
 * bytes, which must outlive the result; functions that change content build a new string.
 */
#include "base/text.hpp"
#include "base/words.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace text {
namespace {

// Both ends belong to the range.
struct Range {
    char32_t first, last;
};
constexpr std::array<Range, 10> kWhiteSpace{{{0x09, 0x0D},
                                             {0x20, 0x20},
                                             {0x85, 0x85},
                                             {0xA0, 0xA0},
                                             {0x1680, 0x1680},
                                             {0x2000, 0x200A},
                                             {0x2028, 0x2029},
                                             {0x202F, 0x202F},
                                             {0x205F, 0x205F},
                                             {0x3000, 0x3000}}};

// Start of the UTF-8 sequence that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
    // `end` must be above 0. Steps back over at most three continuation bytes, since a sequence
    // has at most four; in malformed text the result may itself be a continuation byte.
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
        --i;
    return i;
}

} // namespace

std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
        return {b, 1};
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    // A continuation byte in lead position, or a sequence cut off by the end of the text, counts
    // as one bad byte, so a caller that adds the length still moves on.
    if (len == 0 || i + len > s.size())
        return {0xFFFD, 1};
    // Keeps the lead byte's payload bits; each later byte adds six. For E2 82 AC, `len` is 3: 0xE2
    // & 0x0F is 2, the next byte makes it 0x82, and the last makes it 0x20AC.
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80)
            return {0xFFFD, 1};
        c = (c << 6) | (cb & 0x3F);
    }
    return {c, len};
}

bool is_unicode_space(char32_t c) {
    return std::any_of(kWhiteSpace.begin(), kWhiteSpace.end(),
                       [c](Range r) { return c >= r.first && c <= r.last; });
}

// `start` is the open word's first byte, or npos between words, so runs of white space give no
// empty words and blank text gives an empty vector.
std::vector<std::string_view> split_unicode_space(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        auto [c, len] = decode_utf8_at(s, i);
        if (is_unicode_space(c)) {
            if (start != std::string_view::npos)
                words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos)
        words.push_back(s.substr(start));
    return words;
}

std::string_view trim_start(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, len] = decode_utf8_at(s, begin);
        if (!is_unicode_space(c))
            break;
        begin += len;
    }
    return s.substr(begin);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = start_before(s, end);
        auto [c, len] = decode_utf8_at(s, start);
        // The decoded sequence must end exactly at `end`; otherwise the tail is malformed and
        // stays.
        if (start + len != end || !is_unicode_space(c))
            break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

bool is_blank(std::string_view s) {
    return trim_start(s).empty();
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

std::string_view trim_ascii(std::string_view s, std::string_view set) {
    auto b = s.find_first_not_of(set);
    // `s` is empty or holds nothing outside `set`; past this point find_last_not_of is sure to
    // find a character.
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(set) - b + 1);
}

// Strings of different lengths are unequal, and É differs from é.
bool iequals_ascii(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. "%41"
        // gives 4 * 16 + 1 = 65, 'A'. Output is not scanned again: "%2541" gives "%41".
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::optional<double> parse_decimal(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // from_chars reads a minus sign itself, so without this test "--5" would be negated twice and
    // pass as 5.
    if (body.empty() || body[0] == '+' || body[0] == '-')
        return std::nullopt;
    std::string lower = ascii_lower(body);
    if (lower == "inf" || lower == "infinity")
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (lower == "nan")
        return std::numeric_limits<double>::quiet_NaN();
    // from_chars takes more words than the plain form; only digits, '.', and an exponent pass.
    for (char c : lower)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-'))
            return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // The number must use up the whole text: "1.2.3" stops at the second point and is refused.
    if (ptr != body.data() + body.size())
        return std::nullopt;
    // from_chars leaves `value` untouched here, so the exponent's sign decides: "1e999" becomes
    // infinity, "1e-999" zero.
    if (ec == std::errc::result_out_of_range) {
        // Too large is infinite and too small is zero in the plain form.
        bool tiny = lower.find("e-") != std::string::npos;
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Works by code point, so a two-byte control such as U+0085 becomes one '_'. A malformed byte
// decodes as U+FFFD and is copied through unchanged.
std::string file_name_safe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto [c, len] = decode_utf8_at(s, i);
        std::size_t start = i;
        i += len;
        bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        bool forbidden =
            c < 0x80 && std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos;
        if (control || forbidden)
            out.push_back('_');
        else
            out.append(s.substr(start, i - start));
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // The search goes on in `s` after the match, so inserted text is not matched again: "aaa"
        // with "aa" replaced by "a" gives "aa".
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

} // namespace text
