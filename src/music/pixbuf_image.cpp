/*
 * Finds sizes and layouts in GIF, ICO and SVG bytes by hand, then feeds a gdk-pixbuf loader only
 * the piece wanted and copies the result into packed RGBA. A GIF is cut just past its first image
 * and an ICO is rebuilt around one chosen entry, while an SVG goes in whole. All three end in
 * `load`, whose size callback runs before pixels exist and whose result `straight_rgba` tests once
 * more. No state outlives a call. `ico_entry` comes before `ico_bitmap`, and a caller of
 * `render_svg` runs `svg_embedded` itself, since rendering does not look at embedded pictures.
 */
#include "music/pixbuf_image.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace music::image::pixbuf {

namespace {

// Goes through unsigned char because a plain char may be signed: 0xFF would become -1 and fill the
// upper bits once it is combined with others. Neither this nor the readers below check the index,
// so a caller compares the size first.
unsigned byte_at(std::string_view b, std::size_t i) {
    return static_cast<unsigned char>(b[i]);
}

// Low byte first: 34 12 reads as 0x1234.
unsigned le16(std::string_view b, std::size_t i) {
    return byte_at(b, i) | byte_at(b, i + 1) << 8;
}

std::uint32_t le32(std::string_view b, std::size_t i) {
    return le16(b, i) | std::uint32_t{le16(b, i + 2)} << 16;
}

// High byte first, as PNG stores its sizes, unlike the ICO directory around it: 00 00 01 00 is
// 256.
std::uint32_t be32(std::string_view b, std::size_t i) {
    return std::uint32_t{byte_at(b, i)} << 24 | byte_at(b, i + 1) << 16 | byte_at(b, i + 2) << 8 |
           byte_at(b, i + 3);
}

// The signs are tested before the casts, as a negative side would turn into a huge unsigned one.
// Sides that come from ints multiply to less than 2^62, so the product cannot wrap past the cap.
bool within_cap(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 &&
           static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= kPixelCap;
}

// unique_ptr does not call its deleter on null, so a loader that could not be made needs no test
// here.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Loader = std::unique_ptr<GdkPixbufLoader, Unref>;

// 0 keeps the picture's own size (raster loaders do not scale well, the reduction follows);
// otherwise the longer side is drawn at this many pixels.
struct SizeRule {
    int side = 0;
};

// Runs before the loader makes any pixels: a size of 0 x 0 makes the loader give up.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    // Points at the `rule` parameter of `load`, which lives longer than the loader that emits the
    // signal.
    const int side = static_cast<SizeRule*>(data)->side;
    if (side <= 0) {
        if (!within_cap(width, height))
            gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    if (width <= 0 || height <= 0) // no size of its own: the whole square
        return gdk_pixbuf_loader_set_size(loader, side, side);
    // A 200 x 50 picture at side 640 has the factor 3.2 and is drawn at 640 x 160. A 1000 x 1 one
    // at side 64 would round to a height of 0, so each side is kept at 1 or more.
    const double factor = static_cast<double>(side) / std::max(width, height);
    gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::lround(width * factor))),
                               std::max(1, static_cast<int>(std::lround(height * factor))));
}

// Copies the loader's pixels into an Rgb that owns them, so the result outlives the loader. A null
// pixbuf, which a loader gives when it decoded nothing, yields none.
std::optional<Rgb> straight_rgba(GdkPixbuf* pixbuf) {
    if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
        return std::nullopt;
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    // A picture drawn at a given side passed the size callback without a cap test, so it meets the
    // cap here, before the buffer is allocated.
    if (!within_cap(width, height) || (channels != 3 && channels != 4))
        return std::nullopt;
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    Rgb out{width, height, {}, 4};
    out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        // Rows start `stride` bytes apart, which may be more than width times channels because of
        // padding, so the picture cannot be copied as one block. The cast keeps the product out of
        // int range trouble.
        const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
        std::uint8_t* dst = &out.pixels[static_cast<std::size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x) {
            std::copy_n(row + x * channels, 3, dst + x * 4);
            // Three channels carry no alpha, so each such pixel becomes opaque.
            dst[x * 4 + 3] = channels == 4 ? row[x * channels + 3] : 255;
        }
    }
    return out;
}

// One loader run over the whole input; the loader is always closed, even after a failed write.
std::optional<Rgb> load(std::string_view bytes, const char* type, SizeRule rule) {
    GError* error = nullptr;
    Loader loader(gdk_pixbuf_loader_new_with_type(type, &error));
    // GLib wants the error pointer null on entry to a call, so it is cleared after each one. The
    // error text is dropped, as callers only learn that there is no picture.
    g_clear_error(&error);
    if (!loader)
        return std::nullopt; // the loader is not installed
    // Connected before the first write, since the header may be complete, and the signal sent,
    // during that write.
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &rule);
    const bool written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
    g_clear_error(&error);
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
    g_clear_error(&error);
    // Both results count: a write may accept bytes that prove to be cut short only when the loader
    // is closed.
    if (!written || !closed)
        return std::nullopt;
    // The loader owns this pixbuf, and the copy is finished before the loader is destroyed on
    // return.
    return straight_rgba(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// A run of sub-blocks ends with an empty one; the position after it, or none.
std::optional<std::size_t> skip_sub_blocks(std::string_view b, std::size_t i) {
    // Each block is a length byte and that many bytes: from 0, 02 AA BB 00 moves to 3, finds the
    // zero and returns 4. A length that runs past the end stops the loop and gives none, as does a
    // start already past it.
    while (i < b.size()) {
        const unsigned length = byte_at(b, i);
        i += 1 + length;
        if (length == 0)
            return i;
    }
    return std::nullopt;
}

// The top bit says whether a table follows and the low three bits its size: 0x80 gives 3 << 1 = 6
// bytes, two colours, and 0x87 gives 3 << 8 = 768 bytes, 256 colours.
std::size_t colour_table(unsigned packed) {
    return packed & 0x80 ? 3u << ((packed & 7) + 1) : 0;
}

struct GifLayout {
    int screen_width = 0, screen_height = 0;
    int frame_width = 0, frame_height = 0;
    std::size_t first_frame_end = 0; // just past the first image's data
};

std::optional<GifLayout> gif_layout(std::string_view b) {
    // The signature takes 6 bytes and the screen descriptor 7, so every fixed offset up to the
    // colour table lies within these 13.
    if (!is_gif(b) || b.size() < 13)
        return std::nullopt;
    GifLayout gif{static_cast<int>(le16(b, 6)), static_cast<int>(le16(b, 8))};
    std::size_t i = 13 + colour_table(byte_at(b, 10));
    // Every pass either returns or moves past a whole extension, so the walk ends on any input.
    while (i < b.size()) {
        const unsigned block = byte_at(b, i);
        if (block == 0x21 && i + 2 <= b.size()) { // an extension: its label, then data
            auto next = skip_sub_blocks(b, i + 2);
            if (!next)
                return std::nullopt;
            i = *next;
        } else if (block == 0x2C && i + 10 <= b.size()) {
            // The two fields before these place the frame on the screen and are not read.
            gif.frame_width = static_cast<int>(le16(b, i + 5));
            gif.frame_height = static_cast<int>(le16(b, i + 7));
            // The table, the LZW code size, then the image data.
            auto end = skip_sub_blocks(b, i + 10 + colour_table(byte_at(b, i + 9)) + 1);
            // Image data without its closing empty block gives none, so a truncated first frame is
            // refused and not drawn in part.
            if (!end)
                return std::nullopt;
            gif.first_frame_end = *end;
            return gif;
        } else {
            return std::nullopt; // the trailer or garbage before any image
        }
    }
    return std::nullopt;
}

constexpr std::size_t kIcoHeader = 6, kIcoEntry = 16;
constexpr std::size_t kBitmapHeader = 40; // BITMAPINFOHEADER

struct Candidate {
    IcoEntry entry;
    int listed = 0; // the side the directory gives, 0 meaning 256
    unsigned bits = 0;
};

// The entry's own size: a PNG's header, or a bitmap's, whose height counts the mask too.
bool read_entry_size(IcoEntry& e) {
    if (e.png) {
        if (e.data.size() < 24)
            return false;
        // The width follows the 8-byte signature and the header chunk's length and type. A value
        // above INT32_MAX would turn negative in the cast, so it is clamped and left for the pixel
        // cap to refuse.
        e.width = static_cast<int>(std::min<std::uint32_t>(be32(e.data, 16), INT32_MAX));
        e.height = static_cast<int>(std::min<std::uint32_t>(be32(e.data, 20), INT32_MAX));
    } else {
        if (e.data.size() < kBitmapHeader || le32(e.data, 0) < kBitmapHeader)
            return false;
        const auto width = static_cast<std::int32_t>(le32(e.data, 4));
        // Negative means rows stored top down, so only the magnitude counts; INT32_MIN has no
        // positive counterpart and is caught before abs. A height of 64 is 32 rows of picture and
        // 32 of mask, and a height of 1 halves to 0 and is refused.
        const auto height = static_cast<std::int32_t>(le32(e.data, 8));
        e.width = width == INT32_MIN ? INT32_MAX : std::abs(width);
        e.height = height == INT32_MIN ? INT32_MAX : std::abs(height) / 2;
    }
    return e.width > 0 && e.height > 0;
}

constexpr std::string_view kBase64 = ";base64,";

// Whitespace counts as part of the text, so base64 wrapped over several lines is taken as one run.
bool base64_text(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("+/= \t\r\n").find(c) != std::string_view::npos;
}

// Ways an SVG can spell a data address that a plain search would miss: a character
// reference to a letter or punctuation (only markup characters need one), a CSS escape, and
// an entity whose value is not a namespace address (editors declare only those), or one made
// of other entities or read from elsewhere.
bool letter_reference(std::string_view lower) {
    // Expects lower-cased text, as the digit arithmetic knows only a to f. "&#x64;" gives 100, the
    // letter d, and returns true; "&#38;" gives the ampersand, a markup character, and is passed
    // over. Stopping at 0x110000 keeps long digit runs from overflowing, and a reference without
    // digits stays 0.
    for (std::size_t at = 0; (at = lower.find("&#", at)) != std::string_view::npos;) {
        at += 2;
        const bool hex = at < lower.size() && lower[at] == 'x';
        at += hex ? 1 : 0;
        unsigned value = 0;
        for (; at < lower.size() && std::isxdigit(static_cast<unsigned char>(lower[at])) &&
               value < 0x110000;
             ++at) {
            const char c = lower[at];
            if (!hex && !std::isdigit(static_cast<unsigned char>(c)))
                break;
            value = value * (hex ? 16 : 10) +
                    (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
        }
        if (value > 0 && value < 128 &&
            std::string_view("<>&\"' \t\r\n").find(char(value)) == std::string_view::npos)
            return true;
    }
    return false;
}

// In CSS, "\64 ata:" reads as "data:", so a backslash before a hex digit is enough to return true.
bool css_escape(std::string_view lower) {
    for (std::size_t at = 0; (at = lower.find('\\', at)) != std::string_view::npos; ++at)
        if (at + 1 < lower.size() && std::isxdigit(static_cast<unsigned char>(lower[at + 1])))
            return true;
    return false;
}

// Returns true at the first entity that is not a plain quoted web address. That covers parameter
// entities, ones with a keyword where the quote should be, and ones whose quote never closes. The
// search resumes at the closing quote, so text inside a value is not taken for a declaration.
bool unchecked_entity(std::string_view lower) {
    for (std::size_t at = 0; (at = lower.find("<!entity", at)) != std::string_view::npos;) {
        at += 8;
        const auto name = lower.find_first_not_of(" \t\r\n", at);
        if (name == std::string_view::npos || lower[name] == '%')
            return true;
        const auto gap = lower.find_first_of(" \t\r\n", name);
        const auto quote =
            gap == std::string_view::npos ? gap : lower.find_first_not_of(" \t\r\n", gap);
        if (quote == std::string_view::npos || (lower[quote] != '"' && lower[quote] != '\''))
            return true;
        const auto close = lower.find(lower[quote], quote + 1);
        if (close == std::string_view::npos)
            return true;
        const std::string_view value = lower.substr(quote + 1, close - quote - 1);
        if (!(value.starts_with("http://") || value.starts_with("https://")) ||
            value.find_first_of("&%") != std::string_view::npos)
            return true;
        at = close;
    }
    return false;
}

bool spelled_around(std::string_view lower) {
    return letter_reference(lower) || css_escape(lower) || unchecked_entity(lower);
}

} // namespace

bool is_gif(std::string_view b) {
    return b.starts_with("GIF87a") || b.starts_with("GIF89a");
}

// The view's length is given because the signature starts with a zero byte: taken as a C string it
// would be empty and match everything. The size test comes first so that the count can be read.
bool is_ico(std::string_view b) {
    return b.size() >= kIcoHeader && b.starts_with(std::string_view("\0\0\1\0", 4)) &&
           le16(b, 4) > 0;
}

bool is_svg(std::string_view b) {
    // Where the root element sits: after a declaration, a doctype and comments.
    constexpr std::size_t kSniff = 4096;
    // The byte order mark is not whitespace, so left in place it would fail the test for a leading
    // '<'.
    if (b.starts_with("\xEF\xBB\xBF"))
        b.remove_prefix(3);
    const auto first = b.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || b[first] != '<')
        return false;
    return b.substr(0, kSniff).find("<svg") != std::string_view::npos;
}

std::optional<std::pair<int, int>> gif_size(std::string_view bytes) {
    auto gif = gif_layout(bytes);
    if (!gif)
        return std::nullopt;
    // A 100 x 100 screen with a 120 x 80 frame gives 120 x 100.
    return std::pair{std::max(gif->screen_width, gif->frame_width),
                     std::max(gif->screen_height, gif->frame_height)};
}

// The views in the result point into `b`, which must outlive it.
std::optional<IcoEntry> ico_entry(std::string_view b, int side) {
    if (!is_ico(b))
        return std::nullopt;
    const std::size_t count = le16(b, 4);
    std::optional<Candidate> best;
    // Smallest that covers the square, else the largest; the deeper colours on a tie.
    auto better = [side](const Candidate& one, const Candidate& other) {
        // For side 48, entries of 16, 32, 64 and 256 give 64; for side 300 none covers, and 256
        // wins as the largest.
        const bool one_covers = one.listed >= side, other_covers = other.listed >= side;
        if (one_covers != other_covers)
            return one_covers;
        if (one.listed != other.listed)
            return one_covers ? one.listed < other.listed : one.listed > other.listed;
        return one.bits > other.bits;
    };
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t at = kIcoHeader + n * kIcoEntry;
        // A directory cut short still offers the entries read so far.
        if (at + kIcoEntry > b.size())
            break;
        const std::uint32_t size = le32(b, at + 8), offset = le32(b, at + 12);
        // The offset is tested first so that the subtraction cannot wrap. Adding the two 32-bit
        // values instead could wrap to a small sum and pass.
        if (size == 0 || offset >= b.size() || size > b.size() - offset)
            continue;
        Candidate c;
        c.entry.data = b.substr(offset, size);
        c.entry.directory = b.substr(at, kIcoEntry);
        c.entry.png = c.entry.data.starts_with("\x89PNG\r\n\x1A\n");
        const int w = byte_at(b, at) ? static_cast<int>(byte_at(b, at)) : 256;
        const int h = byte_at(b, at + 1) ? static_cast<int>(byte_at(b, at + 1)) : 256;
        c.listed = std::max(w, h);
        c.bits = le16(b, at + 6);
        if (!best || better(c, *best))
            best = c;
    }
    // Only the winner's own header is read; if it is unusable the answer is none, with no second
    // choice.
    if (!best || !read_entry_size(best->entry))
        return std::nullopt;
    return best->entry;
}

std::optional<Rgb> gif_first_frame(std::string_view bytes) {
    auto gif = gif_layout(bytes);
    if (!gif)
        return std::nullopt;
    // Tested on the headers alone, before any byte is copied.
    if (!within_cap(std::max(gif->screen_width, gif->frame_width),
                    std::max(gif->screen_height, gif->frame_height)))
        return std::nullopt;
    // Only the first frame and a trailer: the loader reads an animation whole.
    std::string first(bytes.substr(0, gif->first_frame_end));
    // The GIF trailer, which the cut removed along with the later frames.
    first += '\x3B';
    return load(first, "gif", {});
}

std::optional<Rgb> ico_bitmap(const IcoEntry& entry) {
    if (entry.png || entry.directory.size() != kIcoEntry || !within_cap(entry.width, entry.height))
        return std::nullopt;
    // An icon of that one entry, so the loader cannot choose another one.
    std::string icon("\0\0\1\0\1\0", kIcoHeader);
    // The first 12 directory bytes stay true, the data size among them. The last 4 held the offset
    // in the old file and are replaced by 6 + 16 = 22, low byte first.
    icon += entry.directory.substr(0, 12);
    const std::uint32_t offset = kIcoHeader + kIcoEntry;
    for (int shift = 0; shift < 32; shift += 8)
        icon += static_cast<char>((offset >> shift) & 0xFF);
    icon += entry.data;
    return load(icon, "ico", {});
}

// Searches a lower-cased copy but decodes from `b`, since base64 depends on case; both have the
// same length, so positions carry over. An SVG that embeds nothing gives an empty list, which is
// not the same as none.
std::optional<std::vector<std::string>> svg_embedded(std::string_view b) {
    if (b.size() > kSvgByteCap)
        return std::nullopt;
    std::string lower(b);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (spelled_around(lower))
        return std::nullopt;
    // Every data address names base64, so that each embedded picture is found below.
    for (std::size_t at = 0; (at = lower.find("data:", at)) != std::string::npos; at += 5) {
        // The distance includes "data:" itself: in "data:image/png;base64," it is 14.
        constexpr std::size_t kMediaType = 64; // "image/svg+xml;charset=utf-8" and the like
        const auto marker = lower.find(kBase64, at);
        if (marker == std::string::npos || marker - at > kMediaType)
            return std::nullopt;
    }
    std::vector<std::string> pictures;
    for (std::size_t at = 0; (at = lower.find(kBase64, at)) != std::string::npos;) {
        at += kBase64.size();
        std::size_t end = at;
        while (end < b.size() && base64_text(b[end]))
            ++end;
        const std::string_view text = b.substr(at, end - at);
        // GLib asks for this much room when decoding in steps: 10 characters get 2 * 3 + 3 = 9
        // bytes. The resize then trims to what was written.
        std::string out(text.size() / 4 * 3 + 3, '\0');
        // Fresh for each picture, as leftover bits from one would shift the bytes of the next.
        gint state = 0;
        guint save = 0;
        out.resize(g_base64_decode_step(text.data(), text.size(),
                                        reinterpret_cast<guchar*>(out.data()), &state, &save));
        pictures.push_back(std::move(out));
        at = end;
    }
    return pictures;
}

std::optional<Rgb> render_svg(std::string_view bytes, int side) {
    // A side of 0 would mean the file's own size to the loader rule, so it is refused here.
    if (bytes.size() > kSvgByteCap || side <= 0)
        return std::nullopt;
    return load(bytes, "svg", {side});
}

} // namespace music::image::pixbuf
