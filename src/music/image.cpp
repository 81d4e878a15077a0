#include "music/image.hpp"

#include "music/pixbuf_image.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

namespace music::image {

namespace {

struct TjClose {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjClose>;

struct TjBuffer {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

int round_side(double value) {
    return std::max(1, static_cast<int>(std::lround(value)));
}

bool over_cap(std::uint64_t width, std::uint64_t height) {
    return width == 0 || height == 0 || width * height > kPixelCap;
}

Rgb blank(int width, int height, int channels = 3) {
    Rgb out{width, height, {}, channels};
    out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                      static_cast<std::size_t>(channels));
    return out;
}

// The contributions of source pixels to each output pixel along one axis.
struct Taps {
    std::vector<int> first;     // first source index per output index
    std::vector<int> count;     // number of source indices per output index
    std::vector<float> weights; // `width` weights per output index
    int width = 0;
};

Taps box_taps(int source, int target) {
    const double scale = static_cast<double>(source) / target;
    Taps taps;
    taps.width = static_cast<int>(std::ceil(scale)) + 2;
    taps.first.resize(target);
    taps.count.resize(target);
    taps.weights.assign(static_cast<std::size_t>(target) * taps.width, 0.0f);
    for (int i = 0; i < target; ++i) {
        const double from = i * scale, to = (i + 1) * scale;
        const int first = static_cast<int>(std::floor(from));
        const int last = std::min(source - 1, static_cast<int>(std::ceil(to)) - 1);
        taps.first[i] = first;
        taps.count[i] = last - first + 1;
        for (int j = first; j <= last; ++j) {
            double overlap = std::min(to, j + 1.0) - std::max(from, static_cast<double>(j));
            taps.weights[static_cast<std::size_t>(i) * taps.width + (j - first)] =
                static_cast<float>(std::max(0.0, overlap) / scale);
        }
    }
    return taps;
}

// A triangle of radius 1, widened by the reduction ratio when shrinking; weights sum to 1.
// Only the output indices `from` to `from + count` of a `target`-long axis are made.
Taps triangle_taps(int source, int target, int from, int count) {
    const double scale = static_cast<double>(source) / target;
    const double support = std::max(1.0, scale);
    Taps taps;
    taps.width = static_cast<int>(std::ceil(support)) * 2 + 2;
    taps.first.resize(count);
    taps.count.resize(count);
    taps.weights.assign(static_cast<std::size_t>(count) * taps.width, 0.0f);
    for (int i = 0; i < count; ++i) {
        const double centre = (from + i + 0.5) * scale;
        const int first = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int last = std::min(source - 1, static_cast<int>(std::ceil(centre + support)));
        float* w = &taps.weights[static_cast<std::size_t>(i) * taps.width];
        double sum = 0;
        for (int j = first; j <= last; ++j) {
            double weight = std::max(0.0, 1.0 - std::abs(j + 0.5 - centre) / support);
            w[j - first] = static_cast<float>(weight);
            sum += weight;
        }
        if (sum <= 0) { // cannot happen with a radius of at least 1; keep the nearest pixel
            int nearest = std::clamp(static_cast<int>(centre), 0, source - 1);
            taps.first[i] = nearest;
            taps.count[i] = 1;
            w[0] = 1.0f;
            continue;
        }
        taps.first[i] = first;
        taps.count[i] = last - first + 1;
        for (int j = 0; j < taps.count[i]; ++j)
            w[j] = static_cast<float>(w[j] / sum);
    }
    return taps;
}

std::uint8_t to_byte(float value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

Rgb vertical(const Rgb& in, const Taps& taps, int height) {
    Rgb out = blank(in.width, height, in.channels);
    const std::size_t row = static_cast<std::size_t>(in.width) * in.channels;
    std::vector<float> sum(row);
    for (int y = 0; y < height; ++y) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        const float* w = &taps.weights[static_cast<std::size_t>(y) * taps.width];
        for (int k = 0; k < taps.count[y]; ++k) {
            const std::uint8_t* src = &in.pixels[(taps.first[y] + k) * row];
            for (std::size_t x = 0; x < row; ++x)
                sum[x] += w[k] * src[x];
        }
        std::uint8_t* dst = &out.pixels[y * row];
        for (std::size_t x = 0; x < row; ++x)
            dst[x] = to_byte(sum[x]);
    }
    return out;
}

Rgb horizontal(const Rgb& in, const Taps& taps, int width) {
    const int n = in.channels;
    Rgb out = blank(width, in.height, n);
    for (int y = 0; y < in.height; ++y) {
        const std::uint8_t* src = &in.pixels[static_cast<std::size_t>(y) * in.width * n];
        std::uint8_t* dst = &out.pixels[static_cast<std::size_t>(y) * width * n];
        for (int x = 0; x < width; ++x) {
            const float* w = &taps.weights[static_cast<std::size_t>(x) * taps.width];
            float sum[4] = {};
            for (int k = 0; k < taps.count[x]; ++k) {
                const std::uint8_t* p = src + (taps.first[x] + k) * n;
                for (int c = 0; c < n; ++c)
                    sum[c] += w[k] * p[c];
            }
            for (int c = 0; c < n; ++c)
                dst[x * n + c] = to_byte(sum[c]);
        }
    }
    return out;
}

// Resampling straight alpha would bleed the colours stored under transparent pixels into
// the edges; premultiplied, they weigh nothing.
void premultiply(std::vector<std::uint8_t>& rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        for (int c = 0; c < 3; ++c)
            rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 127) / 255);
    }
}

bool opaque(const Rgb& picture) {
    if (picture.channels != 4)
        return true;
    for (std::size_t i = 3; i < picture.pixels.size(); i += 4)
        if (picture.pixels[i] != 255)
            return false;
    return true;
}

Rgb without_alpha(const Rgb& picture) {
    Rgb out = blank(picture.width, picture.height);
    const std::size_t count = static_cast<std::size_t>(picture.width) * picture.height;
    for (std::size_t i = 0; i < count; ++i)
        std::copy_n(&picture.pixels[i * 4], 3, &out.pixels[i * 3]);
    return out;
}

// Adobe's CMYK JPEGs store inverted ink values, so the ink and the key multiply.
Rgb from_cmyk(const std::vector<std::uint8_t>& cmyk, int width, int height) {
    Rgb out = blank(width, height);
    const std::size_t count = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned k = cmyk[i * 4 + 3];
        for (int c = 0; c < 3; ++c)
            out.pixels[i * 3 + c] = static_cast<std::uint8_t>((cmyk[i * 4 + c] * k + 127) / 255);
    }
    return out;
}

// The smallest of TurboJPEG's 1/2, 1/4 and 1/8 scales that keeps both sides at or above the
// target; 1/1 when none does.
tjscalingfactor jpeg_scale(int width, int height, int min_width, int min_height) {
    tjscalingfactor best{1, 1};
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num != 1 || (f.denom != 2 && f.denom != 4 && f.denom != 8))
            continue;
        if (TJSCALED(width, f) >= min_width && TJSCALED(height, f) >= min_height &&
            f.denom > best.denom)
            best = f;
    }
    return best;
}

} // namespace

int jpeg_scan_count(std::string_view b, int limit) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    // Markers inside entropy-coded data: a stuffed zero, a restart, a fill byte.
    auto in_data = [](unsigned m) { return m == 0x00 || m == 0xFF || (m >= 0xD0 && m <= 0xD7); };
    int scans = 0;
    std::size_t i = 2; // after the start of image
    while (i + 4 <= b.size() && scans <= limit) {
        if (at(i) != 0xFF)
            return scans; // not a marker where one must be: the decoder refuses the rest
        const unsigned marker = at(i + 1);
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        if (marker == 0xD9)
            break;
        i += 2 + (std::size_t{at(i + 2)} << 8 | at(i + 3));
        if (marker != 0xDA)
            continue;
        ++scans;
        // The scan's data runs to the next marker that is not part of it.
        while (i + 1 < b.size() && !(at(i) == 0xFF && !in_data(at(i + 1))))
            ++i;
    }
    return scans;
}

namespace {

// The smallest size a scaled JPEG decode may give for the reduction that follows it; none
// when the picture is decoded at full size.
using ScaleTarget = std::optional<std::pair<int, int>> (*)(int width, int height, int side);

std::optional<std::pair<int, int>> cover_target(int width, int height, int side) {
    if (side <= 0)
        return std::nullopt;
    Geometry g = plan(width, height, side);
    if (!g.box)
        return std::nullopt;
    return std::pair{g.box_width, g.box_height};
}

std::optional<std::pair<int, int>> fit_target(int width, int height, int side) {
    FitGeometry g = fit_plan(width, height, side);
    if (g.box)
        return std::pair{g.box_width, g.box_height};
    return std::pair{g.width, g.height};
}

tjscalingfactor scale_for(int width, int height, int side, ScaleTarget target) {
    if (auto least = target(width, height, side))
        return jpeg_scale(width, height, least->first, least->second);
    return {1, 1};
}

std::optional<Decoded> decode_jpeg(std::string_view bytes, int side, ScaleTarget target) {
    if (jpeg_scan_count(bytes) > kMaxJpegScans)
        return std::nullopt;
    TjHandle handle(tjInitDecompress());
    if (!handle)
        throw std::bad_alloc();
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), data, bytes.size(), &width, &height, &subsampling,
                            &colorspace) != 0)
        return std::nullopt;
    if (over_cap(width, height))
        return std::nullopt;
    const tjscalingfactor scale = scale_for(width, height, side, target);
    const int w = TJSCALED(width, scale), h = TJSCALED(height, scale);
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(w) * h * (cmyk ? 4 : 3));
    // Covers come from any file: a warning (corrupt data, a bogus progression) is a failure,
    // and the library's own scan limit backs up the count above.
    if (tjDecompress2(handle.get(), data, bytes.size(), buffer.data(), w, 0, h,
                      cmyk ? TJPF_CMYK : TJPF_RGB, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
        return std::nullopt;
    if (cmyk)
        return Decoded{from_cmyk(buffer, w, h), width, height};
    return Decoded{Rgb{w, h, std::move(buffer)}, width, height};
}

// Straight RGBA as the decoders give it: premultiplied when the alpha is kept, else dropped.
Decoded from_rgba(Rgb rgba, bool alpha) {
    const int w = rgba.width, h = rgba.height;
    if (alpha) {
        premultiply(rgba.pixels);
        return Decoded{std::move(rgba), w, h};
    }
    return Decoded{without_alpha(rgba), w, h};
}

// A PNG whose header was read and lies within the cap; libpng's state goes with it.
class PngHeader {
  public:
    PngHeader() { image.version = PNG_IMAGE_VERSION; }
    ~PngHeader() { png_image_free(&image); }
    PngHeader(const PngHeader&) = delete;
    PngHeader& operator=(const PngHeader&) = delete;
    bool read(std::string_view bytes) {
        return png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) &&
               !over_cap(image.width, image.height);
    }
    png_image image{};
};

std::optional<Decoded> decode_png(std::string_view bytes, bool alpha) {
    PngHeader png;
    if (!png.read(bytes))
        return std::nullopt;
    png_image& image = png.image;
    const bool has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0; // tRNS included
    // RGBA without a background: libpng then keeps the colours under transparent pixels.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        return std::nullopt;
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    return from_rgba(Rgb{w, h, std::move(rgba), 4}, alpha && has_alpha);
}

std::optional<Decoded> from_pixbuf(std::optional<Rgb> rgba, bool alpha) {
    if (!rgba)
        return std::nullopt;
    return from_rgba(std::move(*rgba), alpha);
}

std::optional<Decoded> decode_ico(std::string_view bytes, int side, bool alpha) {
    auto entry = pixbuf::ico_entry(bytes, side);
    if (!entry)
        return std::nullopt;
    if (entry->png)
        return decode_png(entry->data, alpha);
    return from_pixbuf(pixbuf::ico_bitmap(*entry), alpha);
}

std::optional<Decoded> decode_webp(std::string_view bytes, bool alpha) {
    auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK || features.has_animation)
        return std::nullopt;
    if (over_cap(features.width, features.height))
        return std::nullopt;
    if (alpha && features.has_alpha) {
        Rgb out = blank(features.width, features.height, 4);
        if (!WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(),
                                features.width * 4))
            return std::nullopt;
        premultiply(out.pixels);
        return Decoded{std::move(out), features.width, features.height};
    }
    Rgb out = blank(features.width, features.height);
    if (!WebPDecodeRGBInto(data, bytes.size(), out.pixels.data(), out.pixels.size(),
                           features.width * 3))
        return std::nullopt;
    return Decoded{std::move(out), features.width, features.height};
}

} // namespace

Geometry plan(int width, int height, int side) {
    Geometry g;
    double w = width, h = height;
    const double twice = 2.0 * side;
    if (width > 2 * side && height > 2 * side) {
        double factor = std::min(twice / w, twice / h);
        g.box = true;
        g.box_width = round_side(w * factor);
        g.box_height = round_side(h * factor);
        w = g.box_width;
        h = g.box_height;
    } else {
        g.box_width = width;
        g.box_height = height;
    }
    double factor = std::max(side / w, side / h);
    g.scaled_width = std::max(side, round_side(w * factor));
    g.scaled_height = std::max(side, round_side(h * factor));
    if (g.scaled_width < g.scaled_height)
        g.crop_y = (g.scaled_height - side) / 2;
    else
        g.crop_x = (g.scaled_width - side) / 2;
    return g;
}

Format sniff(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xD8\xFF"))
        return Format::Jpeg;
    if (bytes.starts_with("\x89PNG\r\n\x1A\n"))
        return Format::Png;
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return Format::Webp;
    if (pixbuf::is_gif(bytes))
        return Format::Gif;
    if (pixbuf::is_ico(bytes))
        return Format::Ico;
    if (pixbuf::is_svg(bytes))
        return Format::Svg;
    return Format::Unknown;
}

namespace {

// Below, with the decode budget's reading of headers.
std::optional<std::uint64_t> embedded_pixels(std::string_view bytes);

std::optional<Decoded> decode_with(std::string_view bytes, int side, ScaleTarget target,
                                   bool alpha) {
    switch (sniff(bytes)) {
    case Format::Jpeg:
        return decode_jpeg(bytes, side, target);
    case Format::Png:
        return decode_png(bytes, alpha);
    case Format::Webp:
        return decode_webp(bytes, alpha);
    case Format::Gif:
        return from_pixbuf(pixbuf::gif_first_frame(bytes), alpha);
    case Format::Ico:
        return decode_ico(bytes, side, alpha);
    case Format::Svg:
        // Only logos from outside, drawn over the page: covers stay raster.
        if (alpha && embedded_pixels(bytes))
            return from_pixbuf(pixbuf::render_svg(bytes, side), alpha);
        break;
    case Format::Unknown:
        break;
    }
    return std::nullopt;
}

} // namespace

std::optional<Decoded> decode(std::string_view bytes, int side) {
    return decode_with(bytes, side, cover_target, false);
}

Rgb box_resize(const Rgb& source, int width, int height) {
    Rgb rows = height == source.height ? source
                                       : vertical(source, box_taps(source.height, height), height);
    if (width == rows.width)
        return rows;
    return horizontal(rows, box_taps(rows.width, width), width);
}

Rgb cover_crop(const Rgb& source, int scaled_width, int scaled_height, int x, int y, int side) {
    Rgb rows = vertical(source, triangle_taps(source.height, scaled_height, y, side), side);
    return horizontal(rows, triangle_taps(source.width, scaled_width, x, side), side);
}

Rgb resample(const Rgb& source, int width, int height) {
    Rgb rows = vertical(source, triangle_taps(source.height, height, 0, height), height);
    return horizontal(rows, triangle_taps(source.width, width, 0, width), width);
}

std::optional<std::string> encode_jpeg(const Rgb& picture) {
    TjHandle handle(tjInitCompress());
    if (!handle)
        throw std::bad_alloc();
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    int failed = tjCompress2(handle.get(), picture.pixels.data(), picture.width, 0, picture.height,
                             TJPF_RGB, &raw, &size, TJSAMP_444, kQuality, TJFLAG_ACCURATEDCT);
    std::unique_ptr<unsigned char, TjBuffer> buffer(raw);
    if (failed != 0 || !raw)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(raw), size);
}

std::optional<std::string> encode_png(const Rgb& picture) {
    if (picture.channels != 4)
        return std::nullopt;
    std::vector<std::uint8_t> straight = picture.pixels;
    for (std::size_t i = 0; i + 3 < straight.size(); i += 4) {
        const unsigned a = straight[i + 3];
        for (int c = 0; c < 3; ++c)
            straight[i + c] = a == 0 ? 0
                                     : static_cast<std::uint8_t>(
                                           std::min(255u, (straight[i + c] * 255 + a / 2) / a));
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, straight.data(), 0, nullptr))
        return std::nullopt;
    std::string out(size, '\0');
    const bool written =
        png_image_write_to_memory(&image, out.data(), &size, 0, straight.data(), 0, nullptr);
    png_image_free(&image);
    if (!written)
        return std::nullopt;
    out.resize(size);
    return out;
}

namespace {

// Bytes of the decode budget, taken in arrival order: a large picture is not passed over
// for ever by smaller ones that keep arriving. A ticket above the whole budget waits aside
// for the budget to empty, so the ones behind it go on while it waits; once the budget is
// empty it goes first and runs alone.
class Budget {
  public:
    explicit Budget(std::uint64_t limit) : limit_(limit) {}
    std::uint64_t take(std::uint64_t wanted) {
        std::unique_lock lock(mutex_);
        if (wanted > limit_) {
            const std::uint64_t ticket = next_alone_++;
            freed_.wait(lock, [&] { return serving_alone_ == ticket && in_use_ == 0; });
            ++serving_alone_;
        } else {
            const std::uint64_t ticket = next_++;
            freed_.wait(lock, [&] {
                const bool alone_waiting = serving_alone_ != next_alone_;
                return serving_ == ticket && in_use_ + wanted <= limit_ &&
                       !(in_use_ == 0 && alone_waiting);
            });
            ++serving_;
        }
        in_use_ += wanted;
        peak_ = std::max(peak_, in_use_);
        freed_.notify_all(); // the next in line may fit too
        return wanted;
    }
    void give_back(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            in_use_ -= bytes;
        }
        freed_.notify_all();
    }
    BudgetCounts counts() {
        std::lock_guard lock(mutex_);
        return {limit_, in_use_, peak_};
    }

  private:
    std::mutex mutex_; // guards the tickets and the bytes below
    std::condition_variable freed_;
    std::uint64_t next_ = 0, serving_ = 0;             // tickets within the budget
    std::uint64_t next_alone_ = 0, serving_alone_ = 0; // tickets above it
    std::uint64_t in_use_ = 0, peak_ = 0;
    const std::uint64_t limit_;
};

Budget& budget() {
    static Budget instance(kDecodeBudget);
    return instance;
}

// Held from the header to every way out, a throwing decoder included.
class BudgetTicket {
  public:
    explicit BudgetTicket(std::uint64_t bytes) : bytes_(budget().take(bytes)) {}
    ~BudgetTicket() { budget().give_back(bytes_); }
    BudgetTicket(const BudgetTicket&) = delete;
    BudgetTicket& operator=(const BudgetTicket&) = delete;

  private:
    std::uint64_t bytes_;
};

// A progressive JPEG keeps the coefficients of the whole picture while it decodes; a
// baseline one only a row of blocks. Reads the frame header's marker.
bool progressive_jpeg(std::string_view b) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
        if (at(i) != 0xFF)
            return false;
        const unsigned marker = at(i + 1);
        if (marker == 0xFF) { // fill byte
            ++i;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) // scan or end before any frame header
            return false;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
        i += 2 + (std::size_t{at(i + 2)} << 8 | at(i + 3));
    }
    return false;
}

// Width, height and bytes per pixel of the decoder's own buffers, and the bytes it keeps
// beside them; none when the header does not read or the picture is above the cap.
struct DecodeSize {
    std::uint64_t width = 0, height = 0;
    std::uint64_t per_pixel = 0;
    std::uint64_t extra = 0;
};

std::optional<DecodeSize> pixbuf_decode_size(std::string_view bytes, int side, ScaleTarget target);

std::optional<DecodeSize> decode_size(std::string_view bytes, int side, ScaleTarget target) {
    switch (sniff(bytes)) {
    case Format::Jpeg: {
        TjHandle handle(tjInitDecompress());
        int width = 0, height = 0, subsampling = 0, colorspace = 0;
        if (!handle ||
            tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size(), &width, &height, &subsampling, &colorspace) != 0 ||
            over_cap(width, height) || jpeg_scan_count(bytes) > kMaxJpegScans)
            return std::nullopt;
        const tjscalingfactor scale = scale_for(width, height, side, target); // as decode_jpeg
        const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
        // 16-bit coefficients of up to four full-size components.
        const std::uint64_t coefficients =
            progressive_jpeg(bytes) ? std::uint64_t(width) * height * 2 * (cmyk ? 4 : 3) : 0;
        return DecodeSize{std::uint64_t(TJSCALED(width, scale)),
                          std::uint64_t(TJSCALED(height, scale)), cmyk ? 4u + 3u : 3u,
                          coefficients};
    }
    case Format::Png: {
        PngHeader png;
        if (!png.read(bytes))
            return std::nullopt;
        return DecodeSize{png.image.width, png.image.height, 4 + 3, 0}; // RGBA, then RGB
    }
    case Format::Webp: {
        WebPBitstreamFeatures f{};
        if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                            &f) != VP8_STATUS_OK ||
            over_cap(f.width, f.height))
            return std::nullopt;
        // A lossless picture is decoded through a whole ARGB copy, a lossy one's alpha
        // through a plane of its own.
        const std::uint64_t own = f.format == 1 ? (f.has_alpha ? 1 : 0) : 4;
        return DecodeSize{std::uint64_t(f.width), std::uint64_t(f.height), 3 + own, 0};
    }
    case Format::Gif:
    case Format::Ico:
    case Format::Svg:
        return pixbuf_decode_size(bytes, side, target);
    case Format::Unknown:
        break;
    }
    return std::nullopt;
}

// The loader's pixels, the straight copy and the premultiplied or stripped one.
constexpr std::uint64_t kPixbufPerPixel = 4 + 4 + 4;
// What librsvg's tree takes per byte of SVG, by a wide margin.
constexpr std::uint64_t kSvgTreePerByte = 32;

std::optional<DecodeSize> pixbuf_decode_size(std::string_view bytes, int side, ScaleTarget target) {
    switch (sniff(bytes)) {
    case Format::Gif: {
        auto size = pixbuf::gif_size(bytes);
        if (!size || over_cap(size->first, size->second))
            return std::nullopt;
        // The loader keeps the frame and draws it into a picture of the screen's size.
        return DecodeSize{std::uint64_t(size->first), std::uint64_t(size->second),
                          kPixbufPerPixel + 4, 0};
    }
    case Format::Ico: {
        auto entry = pixbuf::ico_entry(bytes, side);
        if (!entry)
            return std::nullopt;
        if (entry->png)
            return decode_size(entry->data, side, target);
        if (over_cap(entry->width, entry->height))
            return std::nullopt;
        return DecodeSize{std::uint64_t(entry->width), std::uint64_t(entry->height),
                          kPixbufPerPixel, 0};
    }
    case Format::Svg: {
        auto embedded = embedded_pixels(bytes);
        if (!embedded || side <= 0)
            return std::nullopt;
        // Drawn into a square at most; each embedded picture decoded at its own size.
        return DecodeSize{std::uint64_t(side), std::uint64_t(side), kPixbufPerPixel,
                          *embedded * 4 * 2 + bytes.size() * kSvgTreePerByte};
    }
    default:
        break;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> embedded_pixels(std::string_view bytes) {
    auto pictures = pixbuf::svg_embedded(bytes);
    if (!pictures)
        return std::nullopt;
    std::uint64_t pixels = 0;
    for (const std::string& picture : *pictures) {
        const Format format = sniff(picture);
        // An embedded SVG or icon would be drawn at a size of its own choosing.
        if (format == Format::Svg || format == Format::Ico || format == Format::Unknown)
            return std::nullopt;
        auto size = decode_size(picture, 0, fit_target);
        if (!size)
            return std::nullopt;
        pixels += size->width * size->height;
        if (pixels > pixbuf::kSvgEmbeddedPixelCap)
            return std::nullopt;
    }
    return pixels;
}

} // namespace

namespace {

// The decoded picture, one resized copy of at most its size, and the square's passes, with
// `channels` bytes a pixel after decoding.
std::uint64_t working_bytes(std::string_view bytes, int side, ScaleTarget target,
                            unsigned channels) {
    auto size = decode_size(bytes, side, target);
    if (!size)
        return 0;
    const std::uint64_t pixels = size->width * size->height;
    const std::uint64_t square = std::uint64_t(std::max(side, 1)) * std::max(side, 1) * channels;
    return pixels * (size->per_pixel + channels) + size->extra + 2 * square;
}

} // namespace

std::uint64_t thumbnail_bytes(std::string_view bytes, int side) {
    return working_bytes(bytes, side, cover_target, 3);
}

BudgetCounts budget_counts() {
    return budget().counts();
}

std::optional<std::string> thumbnail(std::string_view bytes, int side) {
    BudgetTicket ticket(thumbnail_bytes(bytes, side));
    auto decoded = decode(bytes, side);
    if (!decoded)
        return std::nullopt;
    Geometry g = plan(decoded->width, decoded->height, side);
    Rgb picture = std::move(decoded->picture);
    if (g.box)
        picture = box_resize(picture, g.box_width, g.box_height);
    return encode_jpeg(
        cover_crop(picture, g.scaled_width, g.scaled_height, g.crop_x, g.crop_y, side));
}

} // namespace music::image

namespace music::image {

FitGeometry fit_plan(int width, int height, int side) {
    FitGeometry g{false, width, height, width, height};
    const int longest = std::max(width, height);
    if (side <= 0 || longest <= side)
        return g;
    const double factor = static_cast<double>(side) / longest;
    g.width = round_side(width * factor);
    g.height = round_side(height * factor);
    if (width > 2 * g.width && height > 2 * g.height) {
        g.box = true;
        g.box_width = round_side(width * 2 * factor);
        g.box_height = round_side(height * 2 * factor);
    }
    return g;
}

std::optional<Fitted> fitted(std::string_view bytes, int side) {
    BudgetTicket ticket(working_bytes(bytes, side, fit_target, 4));
    auto decoded = decode_with(bytes, side, fit_target, true);
    if (!decoded)
        return std::nullopt;
    const FitGeometry g = fit_plan(decoded->width, decoded->height, side);
    Rgb picture = std::move(decoded->picture);
    if (g.box)
        picture = box_resize(picture, g.box_width, g.box_height);
    if (picture.width != g.width || picture.height != g.height)
        picture = resample(picture, g.width, g.height);
    if (!opaque(picture)) {
        auto png = encode_png(picture);
        if (!png)
            return std::nullopt;
        return Fitted{std::move(*png), true};
    }
    auto jpeg = encode_jpeg(picture.channels == 4 ? without_alpha(picture) : picture);
    if (!jpeg)
        return std::nullopt;
    return Fitted{std::move(*jpeg), false};
}

} // namespace music::image
