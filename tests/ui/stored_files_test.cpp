// The stored-file table generated from the built page.
#include <brotli/decode.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "shell/assets.hpp"

namespace {

// The recorded size is the whole output buffer, so a size recorded too small fails to decode. One
// recorded too large shows up because the result is cut to the bytes really written.
std::string decompress(const shell::StoredFile& file) {
    std::string out(file.size, '\0');
    std::size_t out_size = out.size();
    const auto result = BrotliDecoderDecompress(
        file.brotli_size, file.brotli, &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return "<undecodable>";
    out.resize(out_size);
    return out;
}

// The binary search is only valid on a table sorted by path. lower_bound may land on the next
// larger path, so the match is checked before the pointer is handed out.
const shell::StoredFile* find(std::string_view path) {
    const auto files = shell::stored_files();
    const auto it = std::ranges::lower_bound(files, path, {}, &shell::StoredFile::path);
    return it != files.end() && it->path == path ? &*it : nullptr;
}

// The dot is included. A path without a dot gives an empty view, which matches no case below.
std::string_view extension(std::string_view path) {
    const auto dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : path.substr(dot);
}

TEST(StoredFiles, SortedByPathInByteOrderWithoutDuplicates) {
    const auto files = shell::stored_files();
    ASSERT_FALSE(files.empty());
    // Looks for a neighbour pair whose left path is greater than or equal to the right one, which
    // catches wrong order and duplicates in one pass.
    EXPECT_TRUE(std::ranges::adjacent_find(files, std::ranges::greater_equal{},
                                           &shell::StoredFile::path) == files.end());
}

TEST(StoredFiles, EveryFileDecompressesToItsRecordedSize) {
    for (const auto& file : shell::stored_files()) {
        EXPECT_FALSE(file.path.starts_with('/')) << file.path;
        EXPECT_EQ(decompress(file).size(), file.size) << file.path;
    }
}

TEST(StoredFiles, MimeFollowsTheExtension) {
    struct Case {
        std::string_view ext, mime;
    };
    constexpr Case cases[] = {{".html", "text/html"}, {".js", "text/javascript"},
                              {".css", "text/css"}};
    // Files with an extension outside the table are passed over.
    for (const auto& file : shell::stored_files())
        for (const auto& c : cases) {
            if (extension(file.path) == c.ext) {
                EXPECT_EQ(file.mime, c.mime) << file.path;
            }
        }
}

TEST(StoredFiles, DocumentNamesTheProductAndLoadsItsModuleFromTheOrigin) {
    const auto* index = find("index.html");
    ASSERT_NE(index, nullptr);
    const auto html = decompress(*index);
    EXPECT_NE(html.find("<title>Quen Player</title>"), std::string::npos);
    // No inline style attribute: the content security policy refuses them.
    EXPECT_EQ(html.find("style=\""), std::string::npos);

    const auto module = html.find("src=\"/assets/");
    ASSERT_NE(module, std::string::npos);
    // Skips the six characters src="/ so that the path starts at "assets/", as table paths have no
    // leading slash.
    const auto start = module + 6;
    const auto script = html.substr(start, html.find('"', start) - start);
    const auto* entry = find(script);
    ASSERT_NE(entry, nullptr) << script;
    EXPECT_EQ(entry->mime, "text/javascript");
}

} // namespace
