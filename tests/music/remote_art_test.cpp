#include "music/remote_art.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "music/image.hpp"
#include "shell/scheme.hpp"
#include "tests/support/heap.hpp"
#include "tests/support/http_server.hpp"

namespace {

using namespace std::chrono_literals;

std::string encoded(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : url) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string scheme_uri(const std::string& url, int size) {
    return std::string(music::kRemoteRoot) + std::to_string(size) + "/" + encoded(url);
}

// Asks the scheme and waits for its one answer.
shell::SchemeResponse ask(const std::string& uri) {
    auto promise = std::make_shared<std::promise<shell::SchemeResponse>>();
    auto answer = promise->get_future();
    music::serve_remote_art(uri,
                            std::make_shared<shell::SchemeResponder>(
                                [promise](shell::SchemeResponse r) { promise->set_value(r); }));
    if (answer.wait_for(120s) != std::future_status::ready)
        ADD_FAILURE() << "no answer for " << uri;
    return answer.get();
}

std::uint32_t be32(std::string_view b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint8_t(b[at + 3]);
}

void chunk(std::string& png, std::string_view type, std::string_view data) {
    auto put32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            png += static_cast<char>((v >> shift) & 0xFF);
    };
    put32(static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + std::string(data);
    png += body;
    put32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A valid one-bit grey PNG of `side` x `side`, all black: a few tens of KB that decode to
// gigabytes.
std::string bomb_png(std::uint32_t side) {
    std::string png = "\x89PNG\r\n\x1A\n";
    std::string ihdr;
    for (std::uint32_t v : {side, side})
        for (int shift = 24; shift >= 0; shift -= 8)
            ihdr += static_cast<char>((v >> shift) & 0xFF);
    ihdr += std::string("\x01\x00\x00\x00\x00", 5); // depth 1, grey, deflate, filter, no interlace
    chunk(png, "IHDR", ihdr);
    z_stream z{};
    deflateInit(&z, 9);
    const std::string row(1 + (side + 7) / 8, '\0');
    std::string out(1 << 16, '\0'), idat;
    for (std::uint32_t y = 0; y <= side; ++y) {
        const bool last = y == side;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    chunk(png, "IDAT", idat);
    chunk(png, "IEND", "");
    return png;
}

// `width` x `height` RGBA: the left half fully transparent (green stored under it), the
// right half opaque red.
std::string logo_png(int width, int height, bool transparent) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            const bool left = x < width / 2;
            p[0] = left ? 0 : 255;
            p[1] = left ? 255 : 0;
            p[2] = 0;
            p[3] = left && transparent ? 0 : 255;
        }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
    out.resize(size);
    return out;
}

struct Rgba {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    const std::uint8_t* at(int x, int y) const {
        return &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
    }
};

Rgba read_png(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Rgba out;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return out;
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        out.width = static_cast<int>(image.width);
        out.height = static_cast<int>(image.height);
    }
    return out;
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The test logo's pixel at (x, y) of a `width`-wide picture: see-through on the left, red on
// the right; `solid` fills it all with that colour instead.
struct Colour {
    std::uint8_t r, g, b, a;
};
Colour logo_pixel(int x, int width, const Colour* solid) {
    if (solid)
        return *solid;
    return x < width / 2 ? Colour{0, 255, 0, 0} : Colour{255, 0, 0, 255};
}

// A 32-bit bitmap entry of an icon: its header with the doubled height, the rows bottom up
// in BGRA, then an empty mask (the alpha decides).
std::string bitmap_entry(int width, int height, const Colour* solid, int claimed = 0) {
    std::string bmp;
    const int side = claimed ? claimed : width;
    put_le(bmp, 40, 4);
    put_le(bmp, static_cast<std::uint32_t>(side), 4);
    put_le(bmp, static_cast<std::uint32_t>((claimed ? claimed : height) * 2), 4);
    put_le(bmp, 1, 2);
    put_le(bmp, 32, 2);
    bmp += std::string(24, '\0');
    if (claimed)
        return bmp + std::string(1024, '\0'); // a header that lies about what follows
    for (int y = height - 1; y >= 0; --y)
        for (int x = 0; x < width; ++x) {
            const Colour c = logo_pixel(x, width, solid);
            bmp += {static_cast<char>(c.b), static_cast<char>(c.g), static_cast<char>(c.r),
                    static_cast<char>(c.a)};
        }
    const int mask_row = (width + 31) / 32 * 4;
    return bmp + std::string(static_cast<std::size_t>(mask_row) * height, '\0');
}

struct IconEntry {
    int listed; // the side written in the directory, 256 as 0
    std::string data;
};

std::string icon(const std::vector<IconEntry>& entries) {
    std::string out;
    put_le(out, 0, 2);
    put_le(out, 1, 2);
    put_le(out, static_cast<std::uint32_t>(entries.size()), 2);
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
    for (const auto& e : entries) {
        out += static_cast<char>(e.listed & 0xFF);
        out += static_cast<char>(e.listed & 0xFF);
        out += std::string("\0\0", 2);
        put_le(out, 1, 2);
        put_le(out, 32, 2);
        put_le(out, static_cast<std::uint32_t>(e.data.size()), 4);
        put_le(out, offset, 4);
        offset += static_cast<std::uint32_t>(e.data.size());
    }
    for (const auto& e : entries)
        out += e.data;
    return out;
}

// A GIF whose first frame is the test logo (index 0 see-through, 1 red) and whose second is
// all blue; its codes are 8 bits wide and every pixel a literal, with a clear code before
// the table would grow past them.
std::string logo_gif(int width, int height, int claimed = 0) {
    std::string gif = "GIF89a";
    put_le(gif, static_cast<std::uint32_t>(claimed ? claimed : width), 2);
    put_le(gif, static_cast<std::uint32_t>(claimed ? claimed : height), 2);
    gif += {static_cast<char>(0xF6), 0, 0}; // a table of 128 colours
    std::string palette(128 * 3, '\0');
    palette[3] = static_cast<char>(255); // 1: red
    palette[8] = static_cast<char>(255); // 2: blue
    gif += palette;
    auto frame = [&](std::uint8_t (*index)(int x, int w)) {
        gif += {0x21, static_cast<char>(0xF9), 4, 9, 10, 0, 0, 0}; // see-through index 0
        gif += ',';
        put_le(gif, 0, 4);
        put_le(gif, static_cast<std::uint32_t>(claimed ? claimed : width), 2);
        put_le(gif, static_cast<std::uint32_t>(claimed ? claimed : height), 2);
        gif += {0, 7};
        std::string codes;
        const int row = claimed ? 8 : width; // a claimed size gets a few pixels only
        const int pixels = claimed ? 64 : width * height;
        for (int i = 0; i < pixels; ++i) {
            if (i % 120 == 0)
                codes += static_cast<char>(128); // clear
            codes += static_cast<char>(index(i % row, row));
        }
        codes += static_cast<char>(129); // end
        for (std::size_t at = 0; at < codes.size(); at += 255) {
            const std::string block = codes.substr(at, 255);
            gif += static_cast<char>(block.size());
            gif += block;
        }
        gif += '\0';
    };
    frame([](int x, int w) -> std::uint8_t { return x < w / 2 ? 0 : 1; });
    frame([](int, int) -> std::uint8_t { return 2; });
    return gif + ';';
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            v |= std::uint8_t(bytes[i + 2]);
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// The test logo as an SVG that asks for `width` x `height`.
std::string logo_svg(const std::string& width, const std::string& height,
                     const std::string& inside = "") {
    return "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
           "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" +
           width + "\" height=\"" + height +
           "\" viewBox=\"0 0 200 100\"><rect x=\"100\" y=\"0\" width=\"100\" height=\"100\" "
           "fill=\"#ff0000\"/>" +
           inside + "</svg>";
}

// What the scheme answered, as RGBA at its own size; empty when it is no picture.
Rgba answered_pixels(const shell::SchemeResponse& r) {
    if (r.content_type == "image/png")
        return read_png(r.body);
    Rgba out;
    auto decoded = music::image::decode(r.body);
    if (!decoded)
        return out;
    out.width = decoded->picture.width;
    out.height = decoded->picture.height;
    for (std::size_t i = 0; i + 2 < decoded->picture.pixels.size(); i += 3)
        out.pixels.insert(out.pixels.end(),
                          {decoded->picture.pixels[i], decoded->picture.pixels[i + 1],
                           decoded->picture.pixels[i + 2], 255});
    return out;
}

TEST(RemoteArt, AddressesAreHttpOrHttpsWithASizeBucket) {
    struct Case {
        std::string uri;
        bool accepted;
        std::string url;
        unsigned bucket;
    };
    const std::string root(music::kRemoteRoot);
    const Case cases[] = {
        {root + "44/" + encoded("https://example.org/logo.png?x=1"), true,
         "https://example.org/logo.png?x=1", 96},
        {root + "200/" + encoded("HTTP://example.org/a.jpg"), true, "HTTP://example.org/a.jpg",
         320},
        {root + "4000/" + encoded("http://127.0.0.1:8/a"), true, "http://127.0.0.1:8/a", 640},
        {root + "96/" + encoded("file:///etc/passwd"), false, "", 0},
        {root + "96/" + encoded("ftp://example.org/a.png"), false, "", 0},
        {root + "96/" + encoded("javascript:alert(1)"), false, "", 0},
        {root + "96/" + encoded("https://example.org/a b.png"), false, "", 0},
        {root + "96/" + encoded("https://example.org/a\r\nX: y"), false, "", 0},
        {root + "96/" + encoded("https://"), false, "", 0},
        {root + "96/" +
             encoded("https://example.org/" + std::string(music::kRemoteAddressCap, 'a')),
         false, "", 0},
        {root + "x/" + encoded("https://example.org/a.png"), false, "", 0},
        {root + encoded("https://example.org/a.png"), false, "", 0},
        {"voduzer://art/0123456789abcdef/96", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri.substr(0, 120));
        auto parsed = music::parse_remote_uri(c.uri);
        ASSERT_EQ(parsed.has_value(), c.accepted);
        if (parsed) {
            EXPECT_EQ(parsed->url, c.url);
            EXPECT_EQ(parsed->bucket, c.bucket);
        }
    }
    // A refused address answers as a missing picture, like every other failure.
    EXPECT_EQ(ask(cases[3].uri).status, 404);
}

TEST(RemoteArt, HugePictureIsRefusedFromItsHeaderAndStaysRefused) {
    const std::string bomb = bomb_png(20000);
    ASSERT_LT(bomb.size(), 100u << 10);
    ASSERT_EQ(be32(bomb, 16), 20000u);
    testnet::Server server;
    server.answer("/huge.png", {200, bomb, "image/png", {}});
    const auto uri = scheme_uri(server.url("/huge.png"), 96);

    testheap::Peak peak;
    const auto first = ask(uri);
    const std::uint64_t grew = peak.stop();
    EXPECT_EQ(first.status, 404);
    EXPECT_TRUE(first.body.empty());
    // Decoded it would be 1.6 GB of RGBA; refused from its header it costs its own bytes.
    EXPECT_LT(grew, std::uint64_t{64} << 20) << grew;

    EXPECT_EQ(ask(uri).status, 404);
    EXPECT_EQ(server.hits("/huge.png"), 1u);
}

TEST(RemoteArt, PicturesComeBackReducedToTheAskedSizeAndCached) {
    testnet::Server server;
    server.answer("/transparent.png", {200, logo_png(400, 200, true), "image/png", {}});
    server.answer("/opaque.png", {200, logo_png(400, 200, false), "image/png", {}});
    server.answer("/small.png", {200, logo_png(40, 30, true), "image/png", {}});
    server.text("/page.html", "<html>not a picture</html>", "text/html");
    server.status("/gone.png", 404);

    struct Case {
        std::string path;
        int size;
        int status;
        std::string type;
        int width, height;
    };
    const Case cases[] = {
        {"/transparent.png", 88, 200, "image/png", 96, 48},
        {"/transparent.png", 300, 200, "image/png", 320, 160},
        {"/opaque.png", 96, 200, "image/jpeg", 96, 48},
        {"/small.png", 640, 200, "image/png", 40, 30}, // never enlarged
        {"/page.html", 96, 404, "", 0, 0},
        {"/gone.png", 96, 404, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " @" + std::to_string(c.size));
        const auto uri = scheme_uri(server.url(c.path), c.size);
        const auto first = ask(uri);
        ASSERT_EQ(first.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(first.content_type, c.type);
            const auto decoded = music::image::decode(first.body);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->width, c.width);
            EXPECT_EQ(decoded->height, c.height);
        }
        if (c.type == "image/png") {
            // The alpha survives: the left half stays see-through, the right half solid red.
            const Rgba out = read_png(first.body);
            ASSERT_EQ(out.width, c.width);
            EXPECT_EQ(out.at(0, c.height / 2)[3], 0);
            const std::uint8_t* right = out.at(c.width - 1, c.height / 2);
            EXPECT_EQ(right[3], 255);
            EXPECT_EQ(right[0], 255);
            EXPECT_EQ(right[1], 0);
        }
        const auto second = ask(uri);
        EXPECT_EQ(second.status, first.status);
        EXPECT_EQ(second.body, first.body);
    }
    // One fetch per address and size bucket, the repeated asks served from the cache.
    EXPECT_EQ(server.hits("/transparent.png"), 2u);
    for (const char* path : {"/opaque.png", "/small.png", "/page.html", "/gone.png"})
        EXPECT_EQ(server.hits(path), 1u) << path;
}

TEST(RemoteArt, EndlessBodyStopsAtTheCap) {
    testnet::Server server;
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    server.handle("/endless.png", [sent](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("image/png", [sent](size_t, httplib::DataSink& sink) {
            static const std::string block(64 << 10, '\x89');
            // A stop far past the cap, so a failing test ends too.
            if (*sent > (std::uint64_t{1} << 30) || !sink.write(block.data(), block.size()))
                return false;
            *sent += block.size();
            return true;
        });
    });
    const auto answer = ask(scheme_uri(server.url("/endless.png"), 96));
    EXPECT_EQ(answer.status, 404);
    // What the server got to send: the cap and what the socket buffers took beside it.
    EXPECT_LT(sent->load(), music::kRemotePictureByteCap + (std::uint64_t{32} << 20)) << *sent;
}

// Station favicons and podcast logos: an icon's entry that suits the size, a GIF's first
// frame, an SVG drawn at the size asked, each with its transparency.
TEST(RemoteArt, IconsGifsAndSvgLogosComeBackAtTheAskedSizeWithTheirAlpha) {
    const Colour blue{0, 0, 255, 255};
    testnet::Server server;
    // The 64 px entry is the better one for every size asked; the 16 px one is solid blue.
    server.answer("/two.ico",
                  {200,
                   icon({{16, bitmap_entry(16, 16, &blue)}, {64, bitmap_entry(64, 64, nullptr)}}),
                   "image/x-icon",
                   {}});
    server.answer("/png.ico",
                  {200,
                   icon({{16, bitmap_entry(16, 16, &blue)}, {0, logo_png(256, 256, true)}}),
                   "image/vnd.microsoft.icon",
                   {}});
    // For 96 px the 128 px entry: the smallest that covers the size, not the largest.
    server.answer("/three.ico", {200,
                                 icon({{16, bitmap_entry(16, 16, &blue)},
                                       {128, bitmap_entry(128, 128, nullptr)},
                                       {0, bitmap_entry(256, 256, &blue)}}),
                                 "image/x-icon",
                                 {}});
    server.answer("/logo.gif", {200, logo_gif(200, 100), "image/gif", {}});
    server.answer("/huge.svg", {200, logo_svg("100000", "50000"), "image/svg+xml", {}});
    server.answer("/tiny.svg", {200, logo_svg("20", "10"), "image/svg+xml", {}});
    server.answer("/nosize.svg",
                  {200, logo_svg("100%", "100%").replace(0, 21, ""), "image/svg+xml", {}});

    struct Case {
        std::string path;
        int size;
        int width, height;
    };
    // The icons take their larger entry (never enlarged) or a PNG one (reduced); the SVGs are
    // drawn at the asked size, not the file's, larger too.
    const Case cases[] = {
        {"/two.ico", 96, 64, 64},    {"/two.ico", 640, 64, 64},    {"/png.ico", 96, 96, 96},
        {"/three.ico", 96, 96, 96},  {"/logo.gif", 96, 96, 48},    {"/logo.gif", 320, 200, 100},
        {"/huge.svg", 96, 96, 48},   {"/huge.svg", 640, 640, 320}, {"/tiny.svg", 320, 320, 160},
        {"/nosize.svg", 96, 96, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " @" + std::to_string(c.size));
        testheap::Peak peak;
        const auto answer = ask(scheme_uri(server.url(c.path), c.size));
        const std::uint64_t grew = peak.stop();
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.content_type, "image/png");
        const Rgba out = answered_pixels(answer);
        ASSERT_EQ(out.width, c.width);
        ASSERT_EQ(out.height, c.height);
        const std::uint8_t* left = out.at(1, c.height / 2);
        const std::uint8_t* right = out.at(c.width - 2, c.height / 2);
        EXPECT_EQ(left[3], 0);
        EXPECT_EQ(right[3], 255);
        EXPECT_GT(right[0], 240);
        EXPECT_LT(right[2], 16); // red, not the blue of the small entry or the second frame
        EXPECT_LT(grew, std::uint64_t{64} << 20) << grew;
    }
}

// Headers that claim 20000 x 20000 are refused before any pixels are made; the same files
// at a real size decode.
TEST(RemoteArt, HugeIconsAndGifsAreRefusedFromTheirHeader) {
    testnet::Server server;
    server.answer("/huge-bitmap.ico",
                  {200, icon({{0, bitmap_entry(0, 0, nullptr, 20000)}}), "image/x-icon", {}});
    server.answer("/huge-png.ico", {200, icon({{0, bomb_png(20000)}}), "image/x-icon", {}});
    server.answer("/huge.gif", {200, logo_gif(0, 0, 20000), "image/gif", {}});
    server.answer("/bitmap.ico",
                  {200, icon({{64, bitmap_entry(64, 64, nullptr)}}), "image/x-icon", {}});
    server.answer("/real.gif", {200, logo_gif(64, 32), "image/gif", {}});
    const struct {
        const char* path;
        int status;
    } cases[] = {{"/huge-bitmap.ico", 404},
                 {"/huge-png.ico", 404},
                 {"/huge.gif", 404},
                 {"/bitmap.ico", 200},
                 {"/real.gif", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testheap::Peak peak;
        const auto answer = ask(scheme_uri(server.url(c.path), 96));
        const std::uint64_t grew = peak.stop();
        EXPECT_EQ(answer.status, c.status);
        // Decoded, each would be 1.6 GB of RGBA.
        EXPECT_LT(grew, std::uint64_t{64} << 20) << grew;
    }
}

// An SVG is drawn from itself alone: nothing it names is fetched or read, and the pictures
// it embeds are checked from their header like any other.
TEST(RemoteArt, SvgLogosFetchNothingAndEmbedOnlyCheckedPictures) {
    testnet::Server server;
    server.answer("/pixel.png", {200, logo_png(8, 8, false), "image/png", {}});
    server.text("/entity.txt", "x", "text/plain");
    const std::string pixel = server.url("/pixel.png");
    // A picture on disk, opaque blue, that a file address would draw over the left half.
    const std::string disk = testing::TempDir() + "/remote-art-disk.png";
    {
        const std::string png = logo_png(8, 8, false);
        FILE* f = std::fopen(disk.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(png.data(), 1, png.size(), f);
        std::fclose(f);
    }
    const std::string outside =
        "<image x=\"0\" y=\"0\" width=\"100\" height=\"100\" xlink:href=\"" + pixel + "\"/>" +
        "<image x=\"0\" y=\"0\" width=\"100\" height=\"100\" href=\"file://" + disk + "\"/>" +
        "<use href=\"" + pixel + "#a\"/><style>@import url(" + server.url("/style.css") +
        ");</style>";
    server.answer("/outside.svg", {200, logo_svg("200", "100", outside), "image/svg+xml", {}});
    const std::string small = "<image width=\"10\" height=\"10\" href=\"data:image/png;base64," +
                              base64(logo_png(10, 10, false)) + "\"/>";
    server.answer("/small-inside.svg", {200, logo_svg("200", "100", small), "image/svg+xml", {}});
    const std::string bomb = "<image width=\"10\" height=\"10\" href=\"data:image/png;base64," +
                             base64(bomb_png(20000)) + "\"/>";
    server.answer("/bomb-inside.svg", {200, logo_svg("200", "100", bomb), "image/svg+xml", {}});
    // Percent-encoded, with the address's first letter as a character reference.
    std::string spelled = "<image width=\"10\" height=\"10\" href=\"&#100;ata:image/png,";
    for (unsigned char c : bomb_png(20000)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        spelled += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    spelled += "\"/>";
    server.answer("/spelled.svg", {200, logo_svg("200", "100", spelled), "image/svg+xml", {}});
    std::string entity = logo_svg("200", "100", "<text>&e;</text>");
    entity.insert(entity.find("<svg"),
                  "<!DOCTYPE svg [<!ENTITY e SYSTEM \"" + server.url("/entity.txt") + "\">]>\n");
    server.answer("/entity.svg", {200, entity, "image/svg+xml", {}});

    const auto drawn = ask(scheme_uri(server.url("/outside.svg"), 96));
    ASSERT_EQ(drawn.status, 200);
    const Rgba out = answered_pixels(drawn);
    ASSERT_EQ(out.width, 96);
    EXPECT_EQ(out.at(10, 24)[3], 0) << "something drawn over the see-through half";
    for (const char* path : {"/pixel.png", "/style.css"})
        EXPECT_EQ(server.hits(path), 0u) << path;

    EXPECT_EQ(ask(scheme_uri(server.url("/small-inside.svg"), 96)).status, 200);
    for (const char* path : {"/bomb-inside.svg", "/spelled.svg", "/entity.svg"}) {
        SCOPED_TRACE(path);
        testheap::Peak peak;
        EXPECT_EQ(ask(scheme_uri(server.url(path), 96)).status, 404);
        EXPECT_LT(peak.stop(), std::uint64_t{64} << 20);
    }
    EXPECT_EQ(server.hits("/entity.txt"), 0u);
    std::remove(disk.c_str());
}

} // namespace
