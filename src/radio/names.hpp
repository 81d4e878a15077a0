#pragma once
// Text helpers the radio lists share with other subsystems: the comparison key of a name and
// the percent-encoding of path parts.
#include <string>
#include <string_view>

namespace radio {

// Alphabetic, or a number of category Nd, Nl or No.
bool is_name_char(char32_t c);

// The letters and digits of `text`, each lower-cased by the full mapping; the rest dropped.
std::string fold_name(std::string_view text);

} // namespace radio

namespace kbox {

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

} // namespace kbox
