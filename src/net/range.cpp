/*
 * Decides what a download does with the answer to a request that may have asked for the rest of a
 * partial file. `check_range_response` weighs the status, the bytes already held and the
 * Content-Range value; the parsers return nothing for malformed text, so a doubtful header never
 * leads to appending or to calling the file complete.
 */
#include <charconv>
#include <optional>
#include <string_view>

#include "base/text.hpp"
#include "net/net.hpp"

namespace net {
namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text, bool allow_plus) {
    if (allow_plus && text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    // `from_chars` takes no plus sign and stops quietly at the first non-digit, so "12x" would
    // read as 12 without the end check.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

struct ContentRange {
    std::string_view range; // before the "/"
    std::string_view total; // after it
};

// "bytes <range>/<total>": the unit in lower case, a "/" required.
std::optional<ContentRange> split_content_range(std::string_view text) {
    text = text::trim_ascii(text);
    if (!text.starts_with("bytes"))
        return std::nullopt;
    // "bytes 100-199/200" splits into "100-199" and "200".
    text = text::trim_ascii(text.substr(5));
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    return ContentRange{text.substr(0, slash), text::trim_ascii(text.substr(slash + 1))};
}

std::optional<std::uint64_t> first_byte(std::string_view text) {
    auto parts = split_content_range(text);
    if (!parts)
        return std::nullopt;
    auto dash = parts->range.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    return parse_u64(text::trim_ascii(parts->range.substr(0, dash)), true);
}

// A 416 counts as "nothing left" only when the server states a total equal to what we hold:
// a stale or oversized partial file must never pass for the finished download.
RangeCheck unsatisfiable(std::uint64_t offset, std::optional<std::string_view> content_range) {
    if (content_range)
        if (auto parts = split_content_range(*content_range))
            if (parse_u64(parts->total, false) == offset)
                return {RangeCheck::AlreadyComplete, 416};
    return {RangeCheck::Discard, 416};
}

} // namespace

RangeCheck check_range_response(std::uint16_t status, std::uint64_t offset,
                                std::optional<std::string_view> content_range) {
    if (status == 206) {
        // Appending needs proof that the body starts where the file ends: 100 bytes held and a
        // range starting at 100.
        if (offset == 0 || !content_range)
            return {RangeCheck::Restart, status};
        return {first_byte(*content_range) == offset ? RangeCheck::Append : RangeCheck::Restart,
                status};
    }
    if (status >= 200 && status <= 299)
        return {RangeCheck::Restart, status};
    // With nothing held there is nothing to discard, so a 416 is then an ordinary failure.
    if (status == 416 && offset > 0)
        return unsatisfiable(offset, content_range);
    return {RangeCheck::Failed, status};
}

std::optional<std::string_view> visible_content_range(const Head& head) {
    auto value = head.header("content-range");
    if (!value)
        return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 32 || c > 126))
            return std::nullopt;
    return value;
}

} // namespace net
