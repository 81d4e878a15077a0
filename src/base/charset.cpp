/*
 * Turns the bytes of an answer into text. decode_body looks for a byte-order mark first, then for
 * the label that charset_of finds in the Content-Type, and falls back to UTF-8; the conversion
 * itself is done by encoding::decode.
 */
#include "base/charset.hpp"

#include <algorithm>
#include <array>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace encoding {
namespace {

// Header and parameter values are trimmed of these only.
constexpr std::string_view kHttpSpace = " \t\r\n";

struct Bom {
    std::string_view bytes;
    encoding::Encoding encoding;
};

constexpr auto kBoms = std::to_array<Bom>({
    {"\xEF\xBB\xBF", encoding::Encoding::Utf8},
    {"\xFE\xFF", encoding::Encoding::Utf16Be},
    {"\xFF\xFE", encoding::Encoding::Utf16Le},
});

} // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
    // What stands before the first semicolon is the media type and is skipped; a value without a
    // semicolon has no parameters.
    std::size_t start = content_type.find(';');
    while (start != std::string_view::npos) {
        auto rest = content_type.substr(start + 1);
        auto end = rest.find(';');
        auto param = text::trim_ascii(rest.substr(0, end), kHttpSpace);
        auto eq = param.find('=');
        if (eq != std::string_view::npos &&
            text::iequals_ascii(text::trim_ascii(param.substr(0, eq), kHttpSpace), "charset")) {
            auto value = text::trim_ascii(param.substr(eq + 1), kHttpSpace);
            // The size test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        // end counts from the start of rest, so it is turned back into a place in the whole value.
        // In "a; b; c" start is 1 and end is 2, so the next start is 1 + 1 + 2 = 4, the second
        // semicolon.
        start = end == std::string_view::npos ? end : start + 1 + end;
    }
    return std::nullopt;
}

std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type) {
    // A byte-order mark wins over the Content-Type, which is then not looked at.
    for (const auto& bom : kBoms)
        if (bytes.starts_with(bom.bytes))
            return encoding::decode(bom.encoding, bytes.substr(bom.bytes.size()));
    auto chosen = encoding::Encoding::Utf8;
    if (content_type)
        if (auto label = charset_of(*content_type))
            chosen = encoding::for_label(*label).value_or(encoding::Encoding::Utf8);
    return encoding::decode(chosen, bytes);
}

} // namespace encoding
