#pragma once
// File names made from titles: the recorder's and the screenshots' share one cleaning rule.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace player {

// Control characters and < > : " / \ | ? * become spaces, runs of white space one space,
// both ends trimmed; then the first `max_chars` scalar values.
std::string clean_file_title(std::string_view title, std::size_t max_chars);

// Removes the characters of `set` from the end (and from the start when `both`).
std::string strip_chars(std::string s, std::string_view set, bool both);

// Local time now in strftime's `format`.
std::string local_time_text(const char* format);
std::string local_time_text(const char* format, std::chrono::system_clock::time_point when);

} // namespace player
