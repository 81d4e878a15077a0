#pragma once
// The cover cache `music/art`: a cover key into a square JPEG thumbnail of 96, 320 or 640 px,
// made once from the folder image or the embedded picture, and served to the web view
// through the `voduzer` scheme and to the page through music_art_file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "music/music.hpp"

namespace shell {
class App;
class SchemeResponder;
struct SchemeResponse;
} // namespace shell

namespace music {

inline constexpr std::string_view kArtScheme = "voduzer";
// The root of every cover address; the page's cover addresses start with it.
inline constexpr std::string_view kArtRoot = "voduzer://art/";
// Picture files larger than this are refused like pictures that do not decode.
inline constexpr std::uint64_t kPictureByteCap = std::uint64_t{64} << 20;

// 16 ASCII hexadecimal digits in either case.
bool is_cover_key(std::string_view key);
// 96, 320 or 640.
unsigned size_bucket(std::uint32_t size);

// The key and size of a scheme address (320 when the size is missing or not a number).
struct ArtRequest {
    std::string key;
    std::uint32_t size = 320;
};
ArtRequest parse_art_uri(std::string_view uri);

// Picture bytes into the thumbnail's JPEG; none when they give no picture. Tests replace it.
using Thumbnailer = std::function<std::optional<std::string>(std::string_view bytes, int side)>;
std::optional<std::string> make_thumbnail(std::string_view bytes, int side);

// The thumbnail file of the key in the size's bucket, made when missing, or none. File work
// and decoding: only on the blocking pool.
std::optional<std::filesystem::path> art_file(MusicState& state, std::string_view key,
                                              std::uint32_t size,
                                              const Thumbnailer& thumbnailer = make_thumbnail);

// The cover of one song file, found as the library finds it (the folder image, else the
// embedded picture) whether or not the song is in the library, as a thumbnail of the given
// size in the same cache; none when the file has no picture. On the blocking pool.
std::optional<std::filesystem::path>
song_cover_file(MusicState& state, const std::filesystem::path& song, std::uint32_t size,
                const Thumbnailer& thumbnailer = make_thumbnail);

// The scheme's answers: the thumbnail's bytes, or the 404 without a body.
shell::SchemeResponse art_found(std::string body);
shell::SchemeResponse art_missing();
// Answers one scheme request exactly once; on the blocking pool.
void serve_art(shell::App& app, std::string_view uri, shell::SchemeResponder& responder,
               const Thumbnailer& thumbnailer = make_thumbnail);

// The extraction gate's limit and its counts, for tests and benchmarks.
struct GateCounts {
    std::size_t limit = 0;
    std::size_t running = 0;
    std::size_t peak = 0; // most ever running at once
};
GateCounts gate_counts();

} // namespace music
