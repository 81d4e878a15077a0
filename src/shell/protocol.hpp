#pragma once
// Serving the stored page files under the app's origin: lookup with fallbacks, Brotli
// decoding, content types and the page document's content security policy.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/scheme.hpp"

namespace shell {

inline constexpr std::string_view kAppScheme = "quen";
inline constexpr std::string_view kAppOrigin = "quen://app";
inline constexpr std::string_view kAppStartUrl = "quen://app/index.html";

// The context's policy; "quen://ipc" stands for the shell's inter-process endpoint.
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' data: blob: https: http:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src ipc: quen://ipc";

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy);
std::string write_policy(const std::vector<Directive>& directives);

struct PolicyInputs {
    std::string_view base = kBasePolicy;
    std::span<const std::string> script_hashes; // "'sha256-…'" sources, in table order
    std::span<const std::string> style_hashes;
    std::vector<std::string> extra_media_sources; // "voduzer:" for further schemes
};

struct PolicedDocument {
    std::string header; // the Content-Security-Policy value
    std::string body;   // the document with its nonce placeholders replaced
};

// Replaces the nonce placeholders of `document` with fresh numbers from `nonce` and builds the
// matching policy.
PolicedDocument police_document(const PolicyInputs& inputs, std::string document,
                                const std::function<std::uint64_t()>& nonce);

// A random 64-bit number from the system's generator.
std::uint64_t make_nonce();

// The key ("index.html", "assets/a.js") a request path names, or the error text when the path
// cannot be looked up at all.
std::string asset_key(std::string_view uri_path);
const StoredFile* find_stored(std::span<const StoredFile> table, std::string_view key);

struct ResolvedAsset {
    const StoredFile* file = nullptr;
    std::string key;
};
// Looks `key` up with the fallbacks to ".html", "/index.html" and "index.html".
std::expected<ResolvedAsset, std::string> resolve_asset(std::span<const StoredFile> table,
                                                        std::string_view key);

std::expected<std::string, std::string> decode_brotli(const StoredFile& file);
std::string content_type(std::string_view key, std::string_view bytes);

// Serves the app's origin from a table, with the script hashes the table carries.
class AssetServer {
  public:
    AssetServer(std::span<const StoredFile> table, std::vector<std::string> extra_media_sources);

    // The answer to `uri` ("quen://app/path?query#fragment").
    SchemeResponse serve(std::string_view uri) const;

    std::span<const std::string> script_hashes() const { return script_hashes_; }

    // Gives back the pages that lie wholly inside the table's compressed bytes. Those of the
    // executable are read again if a file is asked for once more; a table in memory keeps its
    // bytes, as the system does not drop what it cannot read back.
    void release_pages() const;

  private:
    std::span<const StoredFile> table_;
    std::vector<std::string> extra_media_sources_;
    std::vector<std::string> script_hashes_; // in table order
};

} // namespace shell
