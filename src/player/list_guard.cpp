/*
 * Bounds what engine-side list expansions may add, by keeping for each added entry its depth and
 * the addresses it came from. When such an entry is itself expanded, its node is moved out and its
 * chain passes to the inserted entries; an unknown id resets all of it.
 */
#include "player/list_guard.hpp"

#include <algorithm>

#include "player/lists.hpp"

namespace player {

void ListGuard::started(std::int64_t entry) {
    // An entry an expansion added keeps its place in the count; any other is a new load.
    if (nodes_.contains(entry))
        return;
    nodes_.clear();
    added_ = 0;
}

bool ListGuard::too_long(std::size_t count) {
    return count > lists::kMaxEntries;
}

ListGuard::Verdict ListGuard::expanded(std::int64_t entry,
                                       const std::optional<std::string>& address,
                                       std::span<const Entry> inserted) {
    Node parent;
    if (auto it = nodes_.find(entry); it != nodes_.end()) {
        parent = std::move(it->second);
        nodes_.erase(it);
    }
    // A parent without a node has depth 0, so its children get 1.
    Node child{parent.depth + 1, {}, std::move(parent.above)};
    if (!parent.address.empty())
        child.above.push_back(std::move(parent.address));
    else if (address && !address->empty())
        child.above.push_back(*address);
    Verdict verdict;
    for (const auto& e : inserted) {
        const bool back = std::ranges::find(child.above, e.filename) != child.above.end();
        // With 19,990 entries already added, 30 acceptable ones at an allowed depth split into ten
        // kept and twenty refused.
        if (back || child.depth > lists::kMaxDepth || added_ >= lists::kMaxEntries) {
            verdict.refused.push_back(e.id);
            verdict.cut = true;
            continue;
        }
        ++added_;
        auto& node = nodes_[e.id] = child;
        node.address = e.filename;
    }
    return verdict;
}

} // namespace player
