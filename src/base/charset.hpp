#pragma once
// Body text by the answer's byte-order mark or the charset of its Content-Type.
#include <optional>
#include <string>
#include <string_view>

namespace encoding {

// The charset parameter of a Content-Type value, unquoted.
std::optional<std::string> charset_of(std::string_view content_type);

// A byte-order mark selects UTF-8 or UTF-16 and is removed; otherwise the charset names the
// encoding, UTF-8 when it is missing or unknown. Never fails.
std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type);

} // namespace encoding
