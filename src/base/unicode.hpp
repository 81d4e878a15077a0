#pragma once
// Unicode helpers: decoding, lower-casing with ICU's case mappings, and UTF-8 checks.
#include <cstddef>
#include <string>
#include <string_view>

namespace unicode {

// Decodes the scalar value at `pos` and moves past it; a malformed sequence reads as U+FFFD
// and moves one byte on.
char32_t next_char(std::string_view s, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

// The default lower-case mapping of one character, unconditional (one character may map
// to several, as U+0130 does). Appended to `out` as scalar values.
void lower_char(char32_t c, std::u32string& out);

// The full default lower-case mapping of the whole text, context rules (final sigma)
// included, without language rules.
std::string to_lower_full(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Each malformed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The first `n` scalar values of `s`.
std::string_view prefix_chars(std::string_view s, std::size_t n);
// The number of code points of UTF-8 text: its bytes that are not continuation bytes.
std::size_t char_count(std::string_view s);

} // namespace unicode
