#pragma once
// The page's stored files: built by Vite, Brotli-compressed and compiled into the program.
#include <cstddef>
#include <span>
#include <string_view>

namespace shell {

struct StoredFile {
    std::string_view path;       // "index.html", "assets/index-3f2a.js", "fonts/…"
    std::string_view mime;       // "text/javascript" for .js
    const unsigned char* brotli; // compressed bytes
    std::size_t brotli_size;
    std::size_t size; // decompressed size
    // The "'sha256-…'" script-src sources the file brings, space-separated: a module's own
    // hash, the document's inline scripts' hashes; worked out when the page is built.
    std::string_view script_sources;
};

// The generated table, sorted by path (byte order).
std::span<const StoredFile> stored_files();

// Placeholders the build writes into the nonce attribute of the document's inline style
// (and script) elements; the server replaces each with a fresh nonce on every load.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUEN_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUEN_SCRIPT_NONCE__";

} // namespace shell
