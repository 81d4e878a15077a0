/*
 * Checks filter text against fixed tables of filter names and option keys, and either accepts it
 * unchanged or names what was refused. Both public checks pass their list to check_list, which
 * splits it at top-level commas and gives the entries one by one to check_entry. That takes off a
 * label, then looks the filter up in kListFilters or, for "lavfi=[...]", sends the inside of the
 * brackets through check_graph, whose filters come from kGraphFilters. The first refusal ends the
 * walk and is returned as it is. No state is kept between calls.
 */
#include "player/filters.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "player/allow.hpp"

namespace player {

namespace {

// Both members are views, so the arrays they point to must live as long as the table; here they
// are namespace constants. An empty `options` means the filter takes no options: "hflip" passes
// and "hflip=x" is refused.
struct Allowed {
    std::string_view name;
    std::span<const std::string_view> options;
};

// The page's labelled filters: the equalizer and level meter (lavfi graphs), the normaliser,
// the flips, black-bar detection, crop, deinterlacing and the enhancement.
constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array<std::string_view, 3> kDynaudnorm{"f", "g", "o"};
constexpr std::array<std::string_view, 3> kCropdetect{"limit", "round", "reset"};
constexpr std::array<std::string_view, 2> kVpp{"scale", "scaling-mode"};
// Crop and deinterlacing as filters, for a libmpv without "video-crop" or "deinterlace=auto".
constexpr std::array<std::string_view, 4> kCrop{"w", "h", "x", "y"};
constexpr std::array<std::string_view, 1> kBwdif{"deint"};
constexpr auto kListFilters = std::to_array<Allowed>({{"dynaudnorm", kDynaudnorm},
                                                      {"hflip", kNone},
                                                      {"vflip", kNone},
                                                      {"lavfi-cropdetect", kCropdetect},
                                                      {"lavfi-crop", kCrop},
                                                      {"lavfi-bwdif", kBwdif},
                                                      {"d3d11vpp", kVpp}});

constexpr std::array<std::string_view, 1> kVolume{"volume"};
constexpr std::array<std::string_view, 4> kEqualizer{"f", "t", "w", "g"};
constexpr std::array<std::string_view, 4> kAstats{"metadata", "reset", "measure_perchannel",
                                                  "measure_overall"};
// Kept apart from kListFilters because the two tables are searched in different places: "volume"
// is accepted inside "lavfi=[...]" but refused as a bare list entry, and "hflip" the other way
// round.
constexpr auto kGraphFilters =
    std::to_array<Allowed>({{"volume", kVolume}, {"equalizer", kEqualizer}, {"astats", kAstats}});

// Each of these must also stand in kListOperations, which is searched first; an operation listed
// only here would be refused.
constexpr auto kLabelOnlyOperations = std::to_array<std::string_view>({"remove", "del", "toggle"});
constexpr auto kListOperations =
    std::to_array<std::string_view>({"set", "add", "append", "pre", "remove", "del", "toggle"});

Check refused(std::string_view what) {
    return std::unexpected(not_allowed("filter", what));
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}
// An empty word fails, so "@:hflip" with its empty label is refused.
bool is_word(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, is_word_char);
}
// Option values: numbers, units and the few words the page sends; no quoting, escapes,
// brackets or separators that could start another option or filter.
bool is_value(std::string_view s) {
    // '-' counts as a word character, so "-3.5" passes, while "3=4" or "a/b" does not.
    return !s.empty() &&
           std::ranges::all_of(s, [](char c) { return is_word_char(c) || c == '.' || c == '+'; });
}

// Splits on `sep` outside square brackets; an unbalanced bracket yields nothing.
std::optional<std::vector<std::string_view>> split_top(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '[')
            ++depth;
        else if (s[i] == ']' && --depth < 0)
            return std::nullopt;
        else if (s[i] == sep && depth == 0) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    if (depth != 0)
        return std::nullopt;
    // The last part is added even when empty: "a," gives "a" and "", and an empty text gives one
    // empty part. Callers rely on this to refuse stray separators.
    parts.push_back(s.substr(start));
    return parts;
}

const Allowed* find(std::span<const Allowed> table, std::string_view name) {
    auto it = std::ranges::find(table, name, &Allowed::name);
    return it == table.end() ? nullptr : &*it;
}

// "key=value:key=value", every key one the filter is allowed to take.
bool options_allowed(const Allowed& filter, std::string_view options) {
    auto parts = split_top(options, ':');
    if (!parts)
        return false;
    return std::ranges::all_of(*parts, [&](std::string_view kv) {
        // Only the first '=' separates key from value. In "g=3=4" the value is "3=4", which
        // is_value refuses because of the second '='.
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos)
            return false;
        return std::ranges::find(filter.options, kv.substr(0, eq)) != filter.options.end() &&
               is_value(kv.substr(eq + 1));
    });
}

// One filter of a lavfi graph: name, an optional "@instance", optional options.
Check check_graph_filter(std::string_view text) {
    // The '=' is found before the '@', so an '@' among the options is never taken for an instance
    // name. "equalizer@b1=f=100:g=3" gives the name "equalizer", the instance "b1" and the options
    // "f=100:g=3".
    const auto eq = text.find('=');
    auto head = text.substr(0, eq);
    const auto at = head.find('@');
    const auto name = head.substr(0, at);
    const auto* filter = find(kGraphFilters, name);
    if (!filter || (at != std::string_view::npos && !is_word(head.substr(at + 1))))
        return refused(name);
    if (eq != std::string_view::npos && !options_allowed(*filter, text.substr(eq + 1)))
        return refused(name);
    return {};
}

// A lavfi graph of one chain: filters joined by commas, with no link labels or chains.
Check check_graph(std::string_view graph) {
    // With brackets, quotes and backslashes ruled out here, every comma left separates two
    // filters, so the loop below can search for commas directly.
    if (graph.empty() || graph.find_first_of("[];'\\\"%") != std::string_view::npos)
        return refused("lavfi");
    for (std::size_t start = 0;;) {
        const auto comma = graph.find(',', start);
        // At the last filter `comma` is npos and the length is too large, which substr cuts to the
        // end of the text. A doubled or trailing comma gives an empty filter name, which no table
        // holds.
        if (auto ok = check_graph_filter(graph.substr(start, comma - start)); !ok)
            return ok;
        if (comma == std::string_view::npos)
            return {};
        start = comma + 1;
    }
}

// Both "@eq" and "@eq:" give an empty body; check_entry tells them apart by looking for the colon.
std::string_view strip_label(std::string_view entry, bool& labelled) {
    labelled = entry.starts_with('@');
    if (!labelled)
        return entry;
    const auto colon = entry.find(':');
    return colon == std::string_view::npos ? std::string_view{} : entry.substr(colon + 1);
}

// For "@eq:lavfi=[volume=volume=2]" the label is "eq", the name "lavfi" and the options
// "[volume=volume=2]"; check_graph then sees "volume=volume=2".
Check check_entry(std::string_view entry, bool label_only_allowed) {
    bool labelled = false;
    const auto body = strip_label(entry, labelled);
    if (labelled) {
        const auto label = entry.substr(1, entry.find(':') - 1);
        if (!is_word(label))
            return refused(entry);
        if (body.empty() && entry.find(':') == std::string_view::npos)
            return label_only_allowed ? Check{} : refused(entry);
    }
    const auto eq = body.find('=');
    const auto name = body.substr(0, eq);
    const auto options = eq == std::string_view::npos ? std::string_view{} : body.substr(eq + 1);
    if (name == "lavfi") {
        // The size test comes first because front() and back() need a non-empty view, and because
        // a lone "[" or "]" must not serve as both ends.
        if (options.size() < 2 || options.front() != '[' || options.back() != ']')
            return refused(name);
        return check_graph(options.substr(1, options.size() - 2));
    }
    const auto* filter = find(kListFilters, name);
    if (!filter)
        return refused(name.empty() ? entry : name);
    if (eq != std::string_view::npos && !options_allowed(*filter, options))
        return refused(name);
    return {};
}

Check check_list(std::string_view list, bool label_only_allowed) {
    // split_top knows only brackets. Quoting or escaping could make libmpv split the text at other
    // places than this check does, so such characters are refused before splitting.
    if (list.find_first_of("'\\\"%") != std::string_view::npos)
        return refused(list);
    auto entries = split_top(list, ',');
    if (!entries)
        return refused(list);
    for (auto entry : *entries)
        if (auto ok = check_entry(entry, label_only_allowed); !ok)
            return ok;
    return {};
}

} // namespace

std::expected<void, std::string> check_filter_list(std::string_view list) {
    if (list.empty())
        return {};
    return check_list(list, false);
}

// Unlike check_filter_list, which takes an empty list as no filters, an operation other than "clr"
// needs a list. "toggle" accepts a bare label such as "@eq" just as "remove" and "del" do; "add"
// does not.
std::expected<void, std::string> check_filter_command(std::string_view operation,
                                                      std::string_view list) {
    if (operation == "clr")
        return {};
    if (std::ranges::find(kListOperations, operation) == kListOperations.end())
        return refused(operation);
    if (list.empty())
        return refused(list);
    const bool label_only =
        std::ranges::find(kLabelOnlyOperations, operation) != kLabelOnlyOperations.end();
    return check_list(list, label_only);
}

} // namespace player
