#pragma once
// Splitting text into words at Unicode white space.
#include <string_view>
#include <vector>

namespace text {

// The words of UTF-8 text between runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view s);

} // namespace text
