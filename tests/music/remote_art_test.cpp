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

} // namespace
