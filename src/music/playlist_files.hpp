#pragma once
// Playlist files moved between the page and the disk as text, and the check of which paths
// name files. The page parses and builds the playlist formats itself.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace playlists {

// A playlist file larger than this is refused.
inline constexpr std::size_t kPlaylistFileLimit = 16 * 1024 * 1024;

// m3u, m3u8, pls, aimppl4 or aimppl in any ASCII case; looks at the name only.
bool is_playlist_path(std::string_view path);
// The file's text, or the refusal or read failure in the current language.
std::expected<std::string, std::string> read_playlist_text(const std::string& path);
// UTF-8 with or without its mark, UTF-16 by its mark, else EUC-KR; never fails.
std::string decode_text(std::string_view bytes);
// The text's bytes exactly as given, through the atomic write.
std::expected<void, std::string> write_playlist_text(const std::string& path,
                                                     std::string_view text);
// True where the path names a file (links followed).
std::vector<bool> paths_exist(const std::vector<std::string>& paths);

} // namespace playlists
