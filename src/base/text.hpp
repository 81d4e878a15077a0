#pragma once
// Small text helpers shared by the backend's modules.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace text {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Removes Unicode white space from both ends of UTF-8 text, or from one end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Empty or only Unicode white space.
bool is_blank(std::string_view s);
// Removes the characters of `set` (ASCII white space by default) from both ends.
std::string_view trim_ascii(std::string_view s, std::string_view set = " \t\n\v\f\r");
// Equal but for the case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);
// Lower-cases ASCII A–Z only.
std::string ascii_lower(std::string_view s);
// ASCII tests and case changes that no locale can change.
constexpr bool is_ascii_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_alnum(unsigned char c) {
    return is_ascii_digit(c) || is_ascii_alpha(c);
}
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// The value of one hexadecimal digit, or -1.
int hex_value(char c);
// Appends the UTF-8 form of a code point; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t c);
// Decodes one UTF-8 sequence at `s[i]`: {code point, length}, or {0xFFFD, 1} when malformed.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view s, std::size_t i);
// Turns every "%XX" with two hexadecimal digits into its byte; anything else stays.
std::string percent_decode(std::string_view s);

// The standard floating-point text form with nothing around it: optional sign, digits with
// an optional fraction, an optional exponent; inf, infinity and nan in any case.
std::optional<double> parse_decimal(std::string_view s);
// Control characters and <>:"/\|?* become '_'.
std::string file_name_safe(std::string_view s);
// Every occurrence of `from` replaced by `to`, left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

} // namespace text
