#include "online/ytdl_answer.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/uri.hpp"

namespace ytdl_answer {
namespace {

using Json = nlohmann::json;

// What a member the hook opens (or joins into what it opens) may hold. A relative text is taken
// only where the hook cannot open it as a local path: a fragment's path, joined to its web
// fragment_base_url, and an entry's bare id in a flat list, handed back to yt-dlp.
enum class Allowed { Web, WebOrRelative };
struct Rule {
    std::string_view list; // the array the member's object is an element of; "" for any
    std::string_view key;
    Allowed allowed;
};
constexpr auto kRules = std::to_array<Rule>({
    {"fragments", "path", Allowed::WebOrRelative},
    {"entries", "url", Allowed::WebOrRelative},
    {"", "url", Allowed::Web},
    {"", "fragment_base_url", Allowed::Web},
    {"", "manifest_url", Allowed::Web},
});

const Rule* rule_for(std::string_view list, std::string_view key) {
    const auto it = std::ranges::find_if(
        kRules, [&](const Rule& r) { return r.key == key && (r.list.empty() || r.list == list); });
    return it == kRules.end() ? nullptr : &*it;
}

bool is_relative(std::string_view text) {
    return !text.empty() && text.find(':') == std::string_view::npos && !text.starts_with('/') &&
           !text.starts_with('\\');
}

bool passes(const Rule& rule, const Json& value) {
    if (!value.is_string())
        return true; // no address; a structure under the name is walked like any other
    const auto& text = value.get_ref<const std::string&>();
    return uri::is_http_address(text) ||
           (rule.allowed == Allowed::WebOrRelative && is_relative(text));
}

} // namespace

std::optional<std::string> refusal(const Json& answer) {
    // Walked with a stack of its own, each node with the name of the array it is in: an answer
    // may nest deeper than the call stack should go.
    std::vector<std::pair<const Json*, std::string_view>> pending{{&answer, ""}};
    while (!pending.empty()) {
        const auto [node, list] = pending.back();
        pending.pop_back();
        if (node->is_array()) {
            for (const auto& item : *node)
                pending.emplace_back(&item, list);
            continue;
        }
        if (!node->is_object())
            continue;
        for (const auto& [key, value] : node->items()) {
            if (const Rule* rule = rule_for(list, key); rule && !passes(*rule, value))
                return fmt::format("its {} {} is not a web address", key,
                                   value.dump(-1, ' ', false, Json::error_handler_t::replace));
            if (value.is_structured())
                pending.emplace_back(&value, value.is_array() ? std::string_view(key) : "");
        }
    }
    return std::nullopt;
}

} // namespace ytdl_answer
