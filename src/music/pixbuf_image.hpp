#pragma once
// Logos in the formats that only the system's gdk-pixbuf loaders read: one entry of an ICO,
// the first frame of a GIF, and SVG rendered at the size asked. Every size is read from the
// file's own header before a loader is fed, and the loader refuses again before it makes
// any pixels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "music/image.hpp"

namespace music::image::pixbuf {

// An SVG is parsed into a tree several times its size before it is drawn; real logos are a
// few KB to a few hundred.
inline constexpr std::size_t kSvgByteCap = std::size_t{1} << 20;
// Pixels of all the pictures an SVG embeds together (librsvg decodes them at their own size):
// a logo drawn at 640 px never needs more.
inline constexpr std::uint64_t kSvgEmbeddedPixelCap = 16'000'000;

bool is_gif(std::string_view bytes);
bool is_ico(std::string_view bytes);
bool is_svg(std::string_view bytes);

// The size a GIF's first frame is drawn at: the larger of the logical screen and the frame;
// none when the header does not read.
std::optional<std::pair<int, int>> gif_size(std::string_view bytes);

// The ICO entry that suits a `side` square (the smallest that covers it, else the largest),
// with the size its own header gives. A PNG entry is a whole PNG file.
struct IcoEntry {
    std::string_view data;
    std::string_view directory; // the entry's 16 bytes in the file's directory
    int width = 0, height = 0;
    bool png = false;
};
std::optional<IcoEntry> ico_entry(std::string_view bytes, int side);

// Straight RGBA (channels 4), none when the picture does not load or lies above the pixel cap.
std::optional<Rgb> gif_first_frame(std::string_view bytes);
std::optional<Rgb> ico_bitmap(const IcoEntry& entry);

// The pictures an SVG embeds as base64 data addresses, decoded; none when it has a data
// address of another kind, which would go unchecked.
std::optional<std::vector<std::string>> svg_embedded(std::string_view bytes);
// Straight RGBA drawn so that its longer side is `side`, whatever size the file asks; none
// when it is above kSvgByteCap or does not render. The caller checks what it embeds.
std::optional<Rgb> render_svg(std::string_view bytes, int side);

} // namespace music::image::pixbuf
