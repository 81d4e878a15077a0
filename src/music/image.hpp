#pragma once
// Cover pictures into square thumbnails: JPEG, PNG, WebP, GIF and ICO decoding under a pixel cap
// (and SVG for outside logos), a box reduction and a triangle resampling to cover the square, the
// centre crop, and the baseline JPEG encoding of the result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace music::image {

// Pictures with more pixels than this are refused from their header, before decoding.
inline constexpr std::uint64_t kPixelCap = 50'000'000;
inline constexpr int kQuality = 86;
// Scans of a progressive JPEG decoded at most: each one goes over the whole picture again, so
// a file that repeats one a thousand times costs minutes. Encoders write about ten (libjpeg's
// own progression has ten; others stay below twenty).
inline constexpr int kMaxJpegScans = 40;

// The start-of-scan markers of a JPEG, counted by walking its segments and entropy-coded
// data; stops counting once past `limit`.
int jpeg_scan_count(std::string_view bytes, int limit = kMaxJpegScans);

// 8-bit RGB, or RGBA with premultiplied alpha, rows top to bottom without padding.
struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    int channels = 3;
};

// The sizes one thumbnail goes through, from the picture's own width and height.
struct Geometry {
    bool box = false; // reduced by the box filter first
    int box_width = 0, box_height = 0;
    int scaled_width = 0, scaled_height = 0; // covering the square
    int crop_x = 0, crop_y = 0;
};
Geometry plan(int width, int height, int side);

enum class Format { Unknown, Jpeg, Png, Webp, Gif, Ico, Svg };
Format sniff(std::string_view bytes);

// A decoded picture and the picture's own size, which a JPEG decoded at a reduced scale
// no longer has.
struct Decoded {
    Rgb picture;
    int width = 0;
    int height = 0;
};

// Decodes a picture into RGB: grey expanded, alpha dropped without blending, CMYK converted.
// With `side`, a JPEG that the box step will reduce decodes at the smallest scale that stays
// at or above that step's target. None for an unknown format, a corrupt picture (a JPEG the
// decoder only warns about included), one above the pixel cap or a JPEG of more than
// kMaxJpegScans scans. An allocation failure is thrown as std::bad_alloc.
std::optional<Decoded> decode(std::string_view bytes, int side = 0);

// Area-averaging reduction, vertical pass then horizontal.
Rgb box_resize(const Rgb& source, int width, int height);
// Triangle (linear) resampling to `scaled_width` x `scaled_height`, vertical pass then
// horizontal, keeping the `side` x `side` square at (x, y): only that square is computed, so
// a very long picture never makes its whole scaled copy.
Rgb cover_crop(const Rgb& source, int scaled_width, int scaled_height, int x, int y, int side);

// Triangle resampling of the whole picture to `width` x `height`.
Rgb resample(const Rgb& source, int width, int height);

// Baseline JPEG, quality 86, 4:4:4, JFIF 1:1, standard Huffman tables; none on failure.
std::optional<std::string> encode_jpeg(const Rgb& picture);

// The most bytes of pixel buffers that a thumbnail of `bytes` holds at once, from the
// picture's header (decoder buffers, a progressive JPEG's coefficients, the resized copies);
// 0 when the header does not read or the picture will be refused, so that the decode fails
// without waiting.
std::uint64_t thumbnail_bytes(std::string_view bytes, int side);

// An RGBA picture (premultiplied) as a PNG with straight alpha; none on failure.
std::optional<std::string> encode_png(const Rgb& picture);

// The bytes that the thumbnails made at one time may hold together: a grid of large covers
// decodes on every processor, and 50-megapixel pictures would take gigabytes. A thumbnail
// that needs more than the whole budget waits until it runs alone; the others do not queue
// behind it while it waits, only while it runs.
inline constexpr std::uint64_t kDecodeBudget = std::uint64_t{256} << 20;
struct BudgetCounts {
    std::uint64_t limit = 0;
    std::uint64_t in_use = 0;
    std::uint64_t peak = 0; // the most taken at once since the process started
};
BudgetCounts budget_counts();

// The whole way from picture bytes to the square thumbnail's JPEG of side `side`, within
// the decode budget.
std::optional<std::string> thumbnail(std::string_view bytes, int side);

// The sizes a picture goes through to fit inside a `side` square with its aspect ratio kept,
// never enlarged: a box reduction to twice the fitted size first when it is that much larger.
struct FitGeometry {
    bool box = false;
    int box_width = 0, box_height = 0;
    int width = 0, height = 0;
};
FitGeometry fit_plan(int width, int height, int side);

// A picture from outside reduced to fit a `side` square, within the decode budget: a PNG when
// it has transparent pixels (the page draws logos over its own background), else a JPEG.
struct Fitted {
    std::string bytes;
    bool png = false;
};
std::optional<Fitted> fitted(std::string_view bytes, int side);

} // namespace music::image
