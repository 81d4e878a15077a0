#pragma once
// file:// addresses, read the way the desktop writes them, and the text form of local paths.
#include <optional>
#include <string>
#include <string_view>

namespace uri {

// The path of a file:// URI; none for any other text.
std::optional<std::string> file_uri_path(std::string_view arg);

// The text that carries a local path to the page and into stored documents: the path itself
// when it is UTF-8, else a file:// URI whose percent escapes keep every byte, since JSON holds
// only UTF-8. A relative path that is not UTF-8 is taken from the working folder.
std::string path_text(std::string_view path);

// The path bytes a text from the page names, path_text's inverse: the path of a file:// URI
// whose path is not UTF-8, else the text itself (other file:// URIs keep the meaning each
// command gives them).
std::string local_path(std::string_view text);

// A path's last component as the screen shows it, in UTF-8: a name that is not UTF-8 read as
// EUC-KR or Windows-1252, or as G_FILENAME_ENCODING names when it is set.
std::string display_basename(std::string_view path);

// What follows "http://" or "https://", the scheme in any letter case; none for any other
// text.
std::optional<std::string_view> http_rest(std::string_view text);
// Begins with "http://" or "https://", letters in any case.
bool is_http_address(std::string_view text);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

} // namespace uri
