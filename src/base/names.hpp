#pragma once
// The comparison key of a name: the radio lists and the subtitle search match titles by it.
#include <string>
#include <string_view>

namespace names {

// Alphabetic, or a number of category Nd, Nl or No.
bool is_name_char(char32_t c);

// The letters and digits of `text`, each lower-cased by the full mapping; the rest dropped.
std::string fold_name(std::string_view text);

} // namespace names
