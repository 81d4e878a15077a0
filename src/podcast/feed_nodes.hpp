#pragma once
// What the XML reader would build for a feed, counted before it builds anything: a small
// document can name millions of tiny elements, and the tree costs far more than its bytes.
#include <cstddef>
#include <string_view>

namespace podcast {

// Several times the largest real feeds (ten thousand items of a few dozen nodes each), and
// some tens of megabytes of tree at most.
inline constexpr std::size_t kFeedNodeBudget = 1'000'000;

// Elements, attributes, CDATA sections and text runs of `text`, as the reader keeps them
// (comments, processing instructions and white space between tags build nothing). Counting
// stops once it passes `limit`.
std::size_t count_feed_nodes(std::string_view text, std::size_t limit);

} // namespace podcast
