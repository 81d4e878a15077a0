/*
 * Decodes UTF-8 one scalar value at a time in next, and builds trimming, prefix measuring and
 * file-name cleaning on that walk. Case folding, comparison and number reading work on bytes
 * instead, which is enough because they change or match ASCII characters alone. The functions
 * share no state. The trim functions return views into the caller's text, so that text must
 * outlive them, while the functions returning strings make new ones.
 */
#include "subtitles/text.hpp"

#include <charconv>
#include <limits>

#include "base/encoding.hpp"

namespace utext {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `i` must be below s.size() on entry, since the byte there is read unchecked. Each call moves `i`
// forward by at least one byte and not past the end, which is what lets the loops over it finish.
char32_t next(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A stray continuation byte, or a sequence cut off by the end of the text, uses up one byte
    // only, so the walk resumes at the very next byte.
    if (len == 1 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E3 80 80 it leaves 3, and two shifts by 6 give 0x3000, the ideographic space.
    char32_t cp = b & (0x3F >> (len - 1));
    for (int k = 1; k < len; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

namespace {
// Length of the white space that ends `s`.
std::size_t trailing_space(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes to the lead byte, because next can only decode
        // forwards. With "a" followed by E3 80 80, `end` goes from 4 to 1 and the result is 3.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t i = start;
        if (!is_white_space(next(s, i)))
            break;
        end = start;
    }
    return s.size() - end;
}
} // namespace

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        if (!is_white_space(next(s, j)))
            break;
        i = j;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    return s.substr(0, s.size() - trailing_space(s));
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

bool is_blank(std::string_view s) {
    return trim_start(s).empty();
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Stops at the end of `s` when `n` is larger, so the result can be used directly as a substr
// length without splitting a character.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k)
        next(s, i);
    return i;
}

// Counts the bytes that are not continuation bytes, so C3 A9 adds one. For well-formed text this
// equals the number of steps next would take.
std::size_t scalar_count(std::string_view s) {
    std::size_t count = 0;
    for (char c : s)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

std::optional<double> parse_decimal(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // One sign has been taken off already; from_chars accepts a minus itself, so without this test
    // "+-5" would be read as a number.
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
    // Everything must be used up, so "1e" and "1.2.3" fail here. An out-of-range number still has
    // its full length consumed and goes on to the next test.
    if (ptr != body.data() + body.size())
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large is infinite and too small is zero in the plain form.
        bool tiny = lower.find("e-") != std::string::npos;
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string file_name_safe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t c = next(s, i);
        bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        bool forbidden =
            c < 0x80 && std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos;
        // Bytes that decode to U+FFFD are neither control nor forbidden, so they are copied as
        // they stand. A two-byte control such as C2 85 becomes a single '_'.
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
        // Continues after the match in `s`, so inserted text is not searched again. `from` must
        // not be empty, as its length is what moves `pos` past a match.
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

} // namespace utext
