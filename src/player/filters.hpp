#pragma once
// Which audio and video filters the page may put into libmpv: only the ones its labelled
// filters use, each with the options it sets, so no graph can reach a filter that writes files.
#include <expected>
#include <string>
#include <string_view>

namespace player {

// A filter list as the "af"/"vf" commands and properties take it ("@eq:lavfi=[...]",
// "@quenhflip:hflip", …). Fails with "filter {} is not allowed" naming the first filter refused.
std::expected<void, std::string> check_filter_list(std::string_view list);

// The operand of an "af"/"vf" command: its operation, then (for those that take one) the list.
// "remove"/"del" may name filters by label alone.
std::expected<void, std::string> check_filter_command(std::string_view operation,
                                                      std::string_view list);

} // namespace player
