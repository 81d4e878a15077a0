#pragma once
// Small helpers over UTF-8 text shared by the subtitle readers: Unicode White_Space,
// scalar-value walking, ASCII case, decimal numbers and file-name-safe characters.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utext {

bool is_white_space(char32_t c);

// The scalar value at `i` of UTF-8 text, advancing `i`; an invalid byte reads as U+FFFD.
char32_t next(std::string_view s, std::size_t& i);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b); // ASCII letters in any case
bool istarts_with(std::string_view s, std::string_view prefix);

// Byte length of the first `n` scalar values (all of `s` when it has fewer).
std::size_t prefix_bytes(std::string_view s, std::size_t n);
std::size_t scalar_count(std::string_view s);

// The standard floating-point text form with nothing around it: optional sign, digits with
// an optional fraction, an optional exponent; inf, infinity and nan in any case.
std::optional<double> parse_decimal(std::string_view s);

// Control characters and <>:"/\|?* become '_'.
std::string file_name_safe(std::string_view s);

// Every occurrence of `from` replaced by `to`, left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

} // namespace utext
