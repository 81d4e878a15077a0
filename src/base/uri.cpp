#include "base/uri.hpp"

#include <glib.h>

#include "base/text.hpp"

namespace uri {

std::optional<std::string> file_uri_path(std::string_view arg) {
    if (!text::ascii_lower(arg.substr(0, 7)).starts_with("file://"))
        return std::nullopt;
    std::string uri(arg);
    char* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path)
        return std::nullopt;
    std::string out(path);
    g_free(path);
    return out;
}

} // namespace uri
