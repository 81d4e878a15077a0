/*
 * Saves the current mpv frame as a PNG file, and puts a PNG file on the clipboard, along two paths
 * that share no state. Saving asks mpv for its folder, creates it, builds a name from title,
 * position and clock, and lets mpv write the file; the path it returns can later be handed to the
 * copy command. Copying checks the path and decodes the file with libpng on the calling thread;
 * just the GTK hand-over goes through the main thread. Errors travel up as text in
 * std::unexpected.
 */
#include "player/shot.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <png.h>

#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "player/names.hpp"

namespace shot {

namespace {

constexpr std::size_t kTitleChars = 60;
constexpr std::string_view kDefaultTitle = "Quen";
// A decoded picture is held twice in memory; beyond this it is refused.
constexpr std::uint64_t kMaxPixels = 64ull * 1024 * 1024;

// unique_ptr calls this for non-null pointers only, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::expected<void, std::string> put_on_clipboard(shell::App& app, Picture& picture) {
    std::string error;
    // The lambda fills `error` by reference and it is read right afterwards, so this relies on
    // run_on_main returning only once the lambda has finished.
    app.run_on_main([&] {
        // The clipboard keeps the pixbuf after this call returns: it must own its pixels.
        GBytes* bytes = g_bytes_new(picture.rgba.data(), picture.rgba.size());
        // The casts cannot overflow for a picture from decode_png: at the pixel cap, one row of
        // 67108864 pixels has a stride of 268435456 bytes, which fits an int.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(picture.width),
            static_cast<int>(picture.height), static_cast<int>(picture.width * 4));
        // The pixbuf holds its own reference to the bytes, so this one can go at once, and on
        // failure it frees them.
        g_bytes_unref(bytes);
        if (pixbuf == nullptr) {
            error = "could not wrap the picture";
            return;
        }
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) {
            error = "no display";
            g_object_unref(pixbuf);
            return;
        }
        GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_image(clipboard, pixbuf); // offers image/png among others
        gtk_clipboard_store(clipboard);
        g_object_unref(pixbuf);
    });
    if (!error.empty())
        return std::unexpected(
            fmt::format("{}: {}", i18n::localize(i18n::msg::player::clipboard_failed), error));
    return {};
}

} // namespace

fs::path screenshot_dir(const mpv::MpvInstance& mpv) {
    auto dir = mpv::get_property(mpv, "screenshot-directory");
    // Trimming only decides whether the value counts as blank; the folder is returned untrimmed. A
    // property that cannot be read takes the same fallback.
    if (dir && dir->is_string() && !text::trim(dir->get<std::string>()).empty())
        return dir->get<std::string>();
    return player::screenshot_fallback_dir();
}

// A title that cleaning leaves empty becomes the default, so a saved name has a title part before
// the position.
std::string clean_title(std::string_view title) {
    auto clean = player::strip_chars(player::clean_file_title(title, kTitleChars), ". ", true);
    return clean.empty() ? std::string(kDefaultTitle) : clean;
}

// Fractions are cut: 3725.9 becomes 3725, so 1, 2 and 5, giving "1-02-05", while 65 gives "01-05".
// Negative values and NaN fail both comparisons and give "00-00".
std::string position_text(double seconds) {
    std::uint64_t s = 0;
    // As a double this literal is 2^64, the first value a uint64 cannot hold. Casting it or
    // anything larger, infinity included, would be undefined, so it is clamped first.
    if (seconds >= 18446744073709551615.0)
        s = std::numeric_limits<std::uint64_t>::max();
    else if (seconds > 0)
        s = static_cast<std::uint64_t>(seconds);
    const auto h = s / 3600, m = (s / 60) % 60, x = s % 60;
    return s >= 3600 ? fmt::format("{}-{:02}-{:02}", h, m, x) : fmt::format("{:02}-{:02}", m, x);
}

std::expected<std::string, std::string> take_screenshot(mpv::InstanceRef mpv, std::string path) {
    // The "video" flag asks mpv for the picture without subtitles or on-screen display.
    auto ok = mpv::command(*mpv, {"screenshot-to-file", path, "video"});
    mpv.reset();
    if (!ok)
        return std::unexpected(ok.error());
    return path;
}

bool is_png_path(const fs::path& path) {
    const auto name = path.filename().string();
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".png" is refused, "a.b.PNG" passes.
    if (dot == std::string::npos || dot == 0)
        return false;
    if (text::ascii_lower(name.substr(dot + 1)) != "png")
        return false;
    // With an error code the check does not throw; a missing or unreadable path just gives false.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

namespace {

// libpng's state for one decode; its error handler jumps back into read_png.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string error;
    // Runs on each way out of decode_png, also after a libpng jump. A null `png` is ignored, and
    // `info` is passed only if it was created.
    ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// libpng must not get control back from its error handler. The text is stored in the PngRead
// registered by decode_png, then the jump makes read_png return false.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    static_cast<PngRead*>(png_get_error_ptr(png))->error = message ? message : "PNG error";
    png_longjmp(png, 1);
}

// No setjmp frame holds an object with a destructor: everything lives in `read` and `out`.
bool read_png(std::FILE* file, PngRead& read, Picture& out, std::vector<png_bytep>& rows) {
    // The first pass gives 0; an error in a libpng call below lands here again with a non-zero
    // value and `read.error` filled.
    if (setjmp(png_jmpbuf(read.png)))
        return false;
    png_init_io(read.png, file);
    png_read_info(read.png, read.info);
    out.width = png_get_image_width(read.png, read.info);
    out.height = png_get_image_height(read.png, read.info);
    // Checked before the pixel buffer is allocated, and in 64 bits, since 65536x65536 would wrap
    // to 0 in 32. A picture of 8192x8192 is exactly at the cap and passes.
    if (static_cast<std::uint64_t>(out.width) * out.height > kMaxPixels) {
        read.error = fmt::format("PNG too large: {}x{}", out.width, out.height);
        return false;
    }
    // Samples stay as stored (sRGB): 16-bit ones are scaled, never gamma-converted.
    png_set_expand(read.png);
    png_set_scale_16(read.png);
    png_set_gray_to_rgb(read.png);
    // Pictures without alpha get an opaque fourth byte; a grey pixel thus grows from one byte to
    // three, then four.
    png_set_add_alpha(read.png, 0xff, PNG_FILLER_AFTER);
    (void)png_set_interlace_handling(read.png);
    // Must follow the transform requests and precede the row size query, which would otherwise
    // report the stored layout.
    png_read_update_info(read.png, read.info);
    // libpng writes this many bytes into each row, so it has to match the buffer: 400 for a width
    // of 100.
    if (png_get_rowbytes(read.png, read.info) != std::size_t{out.width} * 4) {
        read.error = "PNG layout not supported";
        return false;
    }
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    // The row pointers point into `out.rgba`, which must not be resized from here on.
    rows.resize(out.height);
    for (std::uint32_t y = 0; y < out.height; ++y)
        rows[y] = out.rgba.data() + std::size_t{y} * out.width * 4;
    png_read_image(read.png, rows.data());
    // Reads through to the end chunk, so a file cut off after its pixels also fails.
    png_read_end(read.png, nullptr);
    return true;
}

} // namespace

std::string stamp(std::chrono::system_clock::time_point when) {
    // Seconds and milliseconds from one reading, so a second's turn cannot split them.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) % 1000;
    // Before 1970 the remainder is negative: -250 becomes 750, keeping three digits without a
    // sign.
    return fmt::format("{}{:03}", player::local_time_text("%Y%m%d-%H%M%S", when),
                       (ms.count() + 1000) % 1000);
}

std::expected<Picture, std::string> decode_png(const fs::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return std::unexpected(fmt::format("{}: {}",
                                           i18n::localize(i18n::msg::common::cant_open_file),
                                           std::system_category().message(errno)));
    PngRead read;
    // libpng keeps the address of `read`, so it must stay in place. The empty warning handler
    // replaces the default one, which prints to stderr.
    read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, on_png_error,
                                      [](png_structp, png_const_charp) {});
    if (read.png)
        read.info = png_create_info_struct(read.png);
    if (!read.png || !read.info)
        return std::unexpected(std::string("out of memory"));
    Picture picture;
    std::vector<png_bytep> rows;
    if (!read_png(file.get(), read, picture, rows))
        return std::unexpected(read.error);
    return picture;
}

std::expected<void, std::string> copy_to_clipboard(shell::App& app, const fs::path& path) {
    auto picture = decode_png(path);
    if (!picture)
        return std::unexpected(picture.error());
    return put_on_clipboard(app, *picture);
}

std::expected<nlohmann::ordered_json, std::string>
screenshot_save(player::PlayerState& state, const std::string& title, double time) {
    auto mpv = player::with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    const auto folder = screenshot_dir(**mpv);
    std::error_code ec;
    // A folder that already exists is not an error.
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(fmt::format(
            "{}: {}", i18n::localize(i18n::msg::player::shot_folder_failed), ec.message()));
    const auto name = fmt::format("{} {} {}.png", clean_title(title), position_text(time),
                                  stamp(std::chrono::system_clock::now()));
    // The same text goes to mpv and into the JSON result, which has to be UTF-8 to be serialised.
    auto path = mpv::valid_utf8((folder / name).string());
    // Gives away this function's instance reference, so `mpv` must not be used after this.
    auto result = take_screenshot(std::move(*mpv), path);
    if (!result)
        return std::unexpected(result.error());
    return *result;
}

std::expected<nlohmann::ordered_json, std::string> screenshot_copy(shell::App& app,
                                                                   const std::string& path) {
    if (!is_png_path(path))
        return std::unexpected(i18n::localize(i18n::msg::player::screenshot_not_found));
    auto result = copy_to_clipboard(app, path);
    if (!result)
        return std::unexpected(result.error());
    // Becomes JSON null: success with no value to report.
    return nullptr;
}

} // namespace shot
