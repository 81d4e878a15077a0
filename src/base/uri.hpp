#pragma once
// file:// addresses, read the way the desktop writes them.
#include <optional>
#include <string>
#include <string_view>

namespace uri {

// The path of a file:// URI; none for any other text.
std::optional<std::string> file_uri_path(std::string_view arg);

} // namespace uri
