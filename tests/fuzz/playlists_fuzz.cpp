// Outside text of the playlists: playlists.json, playlist files' bytes and cover addresses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "music/art.hpp"
#include "music/playlist_files.hpp"
#include "music/playlists.hpp"

// Results are thrown away, so the harness reports nothing itself: a bad input shows as a crash or
// hang. The functions after the `if` take the raw bytes whether or not `read_doc` accepted them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto doc = playlists::read_doc(bytes)) {
        (void)playlists::file_text(*doc);
        (void)playlists::clean_playlists(doc->playlists);
    }
    (void)playlists::decode_text(bytes);
    (void)music::parse_art_uri(bytes);
    (void)playlists::is_playlist_path(bytes);
    return 0;
}
