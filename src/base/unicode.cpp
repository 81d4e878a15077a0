/*
 * Decodes, checks and lower-cases UTF-8 with ICU. Decoding moves a byte position through the text
 * one sequence at a time. Lower-casing goes from UTF-8 to UTF-16, through ICU's string function,
 * and back to code points or UTF-8. No state is kept between calls.
 */
#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace unicode {

char32_t next_char(std::string_view s, std::size_t& pos) {
    auto i = static_cast<std::int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()),
            c);
    pos = static_cast<std::size_t>(i);
    // ICU's macro reports a malformed sequence as a negative value.
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    // Surrogates and values past U+10FFFF append nothing, where text::append_utf8 writes U+FFFD.
    if (error)
        return;
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

namespace {

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    // Enough for any input: a character takes no more UTF-16 units than UTF-8 bytes, four bytes
    // becoming two units at most.
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t c = next_char(s, pos);
        if (c > 0xFFFF) {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// Root-locale full lower-casing through ICU; grows the buffer once when it is short.
std::u16string icu_lower(const std::u16string& in) {
    std::u16string out(in.size() + 4, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Set afresh for each attempt, because ICU functions return at once when the status
        // already holds a failure.
        UErrorCode status = U_ZERO_ERROR;
        std::int32_t len = u_strToLower(reinterpret_cast<UChar*>(out.data()),
                                        static_cast<std::int32_t>(out.size()),
                                        reinterpret_cast<const UChar*>(in.data()),
                                        static_cast<std::int32_t>(in.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the full length needed, so the second attempt has room.
            out.assign(static_cast<std::size_t>(len), u'\0');
            continue;
        }
        // When ICU fails, the text comes back unchanged.
        if (U_FAILURE(status))
            return in;
        out.resize(static_cast<std::size_t>(len));
        return out;
    }
    return in;
}

} // namespace

void lower_char(char32_t c, std::u32string& out) {
    if (c < 0x80) {
        out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return;
    }
    // Most characters (Hangul, kana, CJK) have no mapping; ask ICU only for those that do.
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
        out.push_back(c);
        return;
    }
    std::string one;
    append_utf8(one, c);
    // The character is mapped alone, without neighbours, so a capital sigma gives σ here and not
    // the final form ς.
    std::u16string lowered = icu_lower(to_utf16(one));
    for (std::size_t i = 0; i < lowered.size();) {
        UChar32 cp = 0;
        U16_NEXT(lowered.data(), i, lowered.size(), cp);
        out.push_back(static_cast<char32_t>(cp));
    }
}

// The text is mapped as one string so that ICU sees each letter's neighbours. Malformed input
// comes out as U+FFFD.
std::string to_lower_full(std::string_view s) {
    std::u16string lowered = icu_lower(to_utf16(s));
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < lowered.size();) {
        UChar32 cp = 0;
        U16_NEXT(lowered.data(), i, lowered.size(), cp);
        append_utf8(out, static_cast<char32_t>(cp));
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        auto i = static_cast<std::int32_t>(pos);
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i,
                static_cast<std::int32_t>(s.size()), c);
        // Tests ICU's raw result because next_char would make an encoded U+FFFD, which is valid,
        // look the same as an error.
        if (c < 0)
            return false;
        pos = static_cast<std::size_t>(i);
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();)
        append_utf8(out, next_char(s, pos));
    return out;
}

// Cuts between sequences; text shorter than `n` characters comes back whole. The result is a view
// into `s`.
std::string_view prefix_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < s.size(); ++count)
        next_char(s, pos);
    return s.substr(0, pos);
}

std::size_t char_count(std::string_view s) {
    return static_cast<std::size_t>(std::ranges::count_if(
        s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

} // namespace unicode
