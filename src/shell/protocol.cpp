/*
 * Answers URIs under kAppOrigin from a table of brotli-compressed files. AssetServer::serve turns
 * the URI into a key, finds the entry or a fallback, decompresses it and picks a content type.
 * HTML pages also go through police_document, which puts fresh nonces into the page and lists
 * them, with the script hashes gathered at construction, in a Content-Security-Policy header.
 * Lookups are binary searches, so the table must be sorted by path.
 */
#include "shell/protocol.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <random>

#include <sys/mman.h>
#include <unistd.h>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "base/log.hpp"

namespace shell {
namespace {

constexpr std::string_view kTarget = "shell::protocol";

// Only the text is lowercased, so the suffix must be passed in lower case. The size test keeps the
// iterator arithmetic from starting before the text.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size())
        return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                      [](char a, char b) { return text::ascii_lower(a) == b; });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    // The first index is known to exist here, so the last one does too. For "  a b " they are 2
    // and 4, giving a length of 3.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos)
            break;
        // The last word has no separator after it; min turns the resulting npos into the end of
        // the text.
        const auto end = std::min(text.find_first_of(" \t\r\n", start), text.size());
        words.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// Replaces every `placeholder` with a fresh nonce; returns the policy sources of the nonces.
std::vector<std::string> replace_nonces(std::string& document, std::string_view placeholder,
                                        const std::function<std::uint64_t()>& nonce) {
    std::vector<std::string> sources;
    std::size_t at = 0;
    while ((at = document.find(placeholder, at)) != std::string::npos) {
        const auto number = std::to_string(nonce());
        document.replace(at, placeholder.size(), number);
        // Continues after the inserted number, so the search does not scan its own output. Each
        // occurrence gets its own nonce.
        at += number.size();
        sources.push_back(fmt::format("'nonce-{}'", number));
    }
    return sources;
}

// Does nothing without nonces or hashes, leaving the policy as it was. Otherwise it extends the
// first directive of that name, or appends a new one.
void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::string>& nonces, std::span<const std::string> hashes) {
    if (nonces.empty() && hashes.empty())
        return;
    auto it = std::ranges::find(directives, name, &Directive::name);
    if (it == directives.end())
        it = directives.insert(directives.end(), {std::string(name), {}});
    // A browser stops using default-src for a type once its own directive exists, so a newly added
    // one must itself name 'self' for the app's own files to load.
    if (std::ranges::find(it->sources, "'self'") == it->sources.end())
        it->sources.emplace_back("'self'");
    it->sources.insert(it->sources.end(), nonces.begin(), nonces.end());
    it->sources.insert(it->sources.end(), hashes.begin(), hashes.end());
}

// A signature containing zero bytes needs an explicit length, as the icon entry has. Built from
// the plain literal, its view would end at the first zero, be empty, and match every file.
struct Magic {
    std::string_view bytes;
    std::string_view mime;
};
// Leading bytes that name a format, checked before the extension.
constexpr auto kMagics = std::to_array<Magic>({
    {"wOF2", "application/font-woff"},
    {"wOFF", "application/font-woff"},
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"PK\x03\x04", "application/zip"},
    {"%PDF-", "application/pdf"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
});

struct Extension {
    std::string_view suffix;
    std::string_view mime;
};
// Suffixes must be lower case for ends_with_ci. The leading dot keeps entries from overlapping:
// "a.mjs" does not end in ".js", nor "a.jsonld" in ".json".
constexpr auto kExtensions = std::to_array<Extension>({
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".csv", "text/csv"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jsonld", "application/ld+json"},
    {".mp4", "video/mp4"},
    {".rtf", "application/rtf"},
    {".txt", "text/plain"},
});

} // namespace

// Splits at semicolons, then at white space; the first word is the name. "a b; c" gives a with
// source b, and c with no sources. Empty parts, as after a final semicolon, are skipped.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    std::size_t at = 0;
    while (at <= policy.size()) {
        const auto end = std::min(policy.find(';', at), policy.size());
        auto words = split_words(trim(policy.substr(at, end - at)));
        if (!words.empty()) {
            Directive directive{std::move(words.front()), {}};
            directive.sources.assign(std::make_move_iterator(words.begin() + 1),
                                     std::make_move_iterator(words.end()));
            directives.push_back(std::move(directive));
        }
        // Steps past the semicolon. For the last part end equals the size, so at becomes size + 1
        // and the loop stops.
        at = end + 1;
    }
    return directives;
}

std::string write_policy(const std::vector<Directive>& directives) {
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty())
            out += "; ";
        out += directive.name;
        for (const auto& source : directive.sources)
            out += ' ' + source;
    }
    return out;
}

// Header and body belong together: the nonces listed in one are those written into the other, so
// neither can be reused with the result of another call.
PolicedDocument police_document(const PolicyInputs& inputs, std::string document,
                                const std::function<std::uint64_t()>& nonce) {
    auto directives = parse_policy(inputs.base);
    const auto script_nonces = replace_nonces(document, kScriptNoncePlaceholder, nonce);
    const auto style_nonces = replace_nonces(document, kStyleNoncePlaceholder, nonce);
    add_sources(directives, "script-src", script_nonces, inputs.script_hashes);
    add_sources(directives, "style-src", style_nonces, inputs.style_hashes);
    for (const auto name : {"img-src", "media-src"}) {
        auto it = std::ranges::find(directives, std::string_view(name), &Directive::name);
        // Unlike add_sources, this does not create a missing directive; the extra sources then
        // have no effect for that type.
        if (it == directives.end())
            continue;
        it->sources.insert(it->sources.end(), inputs.extra_media_sources.begin(),
                           inputs.extra_media_sources.end());
    }
    return {write_policy(directives), std::move(document)};
}

std::uint64_t make_nonce() {
    // One device per thread, so concurrent calls share no state. Two draws fill the upper and
    // lower 32 bits.
    static thread_local std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::string asset_key(std::string_view uri_path) {
    // The query and fragment are cut before decoding, so an encoded "?" or "#" stays part of the
    // file name. "/docs/?x=1" becomes "/docs/", then "/docs", and finally the key "docs".
    auto path = uri_path.substr(0, uri_path.find_first_of("?#"));
    if (path.ends_with('/'))
        path.remove_suffix(1);
    auto decoded = ::text::percent_decode(path);
    if (decoded.empty())
        return "index.html";
    if (decoded.front() == '/')
        decoded.erase(0, 1);
    // Empty again when the decoded path was a single slash, as for "//", so the start page is
    // needed here too.
    return decoded.empty() ? std::string("index.html") : decoded;
}

// The table must be in ascending order of path. lower_bound gives the first entry not below the
// key, which may be a different file, hence the equality test. The result points into the table.
const StoredFile* find_stored(std::span<const StoredFile> table, std::string_view key) {
    const auto it = std::ranges::lower_bound(table, key, {}, &StoredFile::path);
    return it != table.end() && it->path == key ? &*it : nullptr;
}

std::expected<ResolvedAsset, std::string> resolve_asset(std::span<const StoredFile> table,
                                                        std::string_view key) {
    if (const auto* file = find_stored(table, key))
        return ResolvedAsset{file, std::string(key)};
    // For "docs" the order is "docs.html", "docs/index.html", "index.html". The last one answers
    // unknown paths with the start page, so an error arises only if that is not in the table
    // either.
    const std::array<std::string, 3> fallbacks{std::string(key) + ".html",
                                               std::string(key) + "/index.html", "index.html"};
    for (const auto& candidate : fallbacks) {
        qlog::debug(kTarget, "Asset `{}` not found; fallback to {}", key, candidate);
        if (const auto* file = find_stored(table, candidate))
            return ResolvedAsset{file, candidate};
    }
    return std::unexpected(fmt::format("asset not found: {}", key));
}

std::expected<std::string, std::string> decode_brotli(const StoredFile& file) {
    std::string out;
    // Only a starting capacity; append still grows the string if the output is longer.
    out.reserve(std::max(file.size, file.brotli_size));
    using State = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;
    State state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr),
                &BrotliDecoderDestroyInstance);
    if (!state)
        return std::unexpected("out of memory");
    const std::uint8_t* next_in = file.brotli;
    std::size_t available_in = file.brotli_size;
    std::array<std::uint8_t, 65536> chunk{};
    for (;;) {
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        // Appended before the result is examined, because the call that reports success can also
        // deliver the last bytes.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return out;
        // The whole input was offered from the first call, so a decoder asking for more means the
        // stored data ends early. The one result not tested, a full output chunk, loops round with
        // the chunk emptied.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return std::unexpected("Unexpected EOF");
        if (result == BROTLI_DECODER_RESULT_ERROR)
            return std::unexpected(
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
}

// The content wins over the name: bytes starting with "GIF89a" are image/gif even under a ".txt"
// key. SVG is tested first by name, as it has no entry in either table.
std::string content_type(std::string_view key, std::string_view bytes) {
    if (ends_with_ci(key, ".svg"))
        return "image/svg+xml";
    for (const auto& magic : kMagics)
        if (bytes.starts_with(magic.bytes))
            return std::string(magic.mime);
    for (const auto& extension : kExtensions)
        if (ends_with_ci(key, extension.suffix))
            return std::string(extension.mime);
    return "application/octet-stream";
}

AssetServer::AssetServer(std::span<const StoredFile> table,
                         std::vector<std::string> extra_media_sources)
    : table_(table), extra_media_sources_(std::move(extra_media_sources)) {
    // Collects the space-separated sources of all files into one list, so each HTML page's policy
    // carries the hashes of the whole table. Empty pieces from repeated spaces are skipped.
    for (const auto& file : table_) {
        std::string_view rest = file.script_sources;
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            if (const auto source = rest.substr(0, space); !source.empty())
                script_hashes_.emplace_back(source);
            rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        }
    }
}

// Asks the kernel to page out the compressed data, from the lowest blob to the end of the highest,
// including whatever lies between. The contents stay valid and are read back on the next access.
// It is a hint, so the result is ignored.
void AssetServer::release_pages() const {
    if (table_.empty())
        return;
    auto begin = std::uintptr_t(-1);
    std::uintptr_t end = 0;
    for (const auto& file : table_) {
        const auto at = reinterpret_cast<std::uintptr_t>(file.brotli);
        begin = std::min(begin, at);
        end = std::max(end, at + file.brotli_size);
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down, so that only whole pages inside the range are named.
    // With 4096-byte pages, 5000 to 20000 becomes 8192 to 16384. A range without a whole page
    // gives end <= begin and is skipped.
    begin = (begin + page - 1) & ~(page - 1);
    end &= ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
}

SchemeResponse AssetServer::serve(std::string_view uri) const {
    auto rest = uri;
    if (rest.starts_with(kAppOrigin))
        rest.remove_prefix(kAppOrigin.size());
    else
        return {.status = 404, .content_type = "text/plain", .headers = {}, .body = "not found"};
    // The origin must end here or be followed by a path, query or fragment. Otherwise a longer
    // host name that merely starts with kAppOrigin would be taken for ours.
    if (!rest.empty() && !rest.starts_with('/') && !rest.starts_with('?') && !rest.starts_with('#'))
        return {.status = 404, .content_type = "text/plain", .headers = {}, .body = "not found"};

    auto resolved = resolve_asset(table_, asset_key(rest));
    if (!resolved)
        return error_response(resolved.error());
    auto bytes = decode_brotli(*resolved->file);
    if (!bytes)
        return error_response(bytes.error());

    SchemeResponse response;
    response.content_type = content_type(resolved->key, *bytes);
    // Tests the resolved key, so a request for "/docs" answered by "docs.html" gets its policy
    // too. The content type is worked out before this point because the bytes are moved away
    // below.
    if (ends_with_ci(resolved->key, ".html")) {
        PolicyInputs inputs{.base = kBasePolicy,
                            .script_hashes = script_hashes_,
                            .style_hashes = {},
                            .extra_media_sources = extra_media_sources_};
        auto policed = police_document(inputs, std::move(*bytes), make_nonce);
        response.headers.emplace_back("Content-Security-Policy", std::move(policed.header));
        response.body = std::move(policed.body);
    } else {
        response.body = std::move(*bytes);
    }
    return response;
}

} // namespace shell
