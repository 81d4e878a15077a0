#pragma once
// Input nested deeper than a thread's stack could follow with one call per level: readers of
// outside input must walk it without recursion or refuse it.
#include <cstddef>
#include <string>
#include <string_view>

namespace testdeep {

inline constexpr std::size_t kDepth = 200'000;

// `open` `depth` times, `inner`, then `close` `depth` times.
inline std::string nested(std::string_view open, std::string_view inner, std::string_view close,
                          std::size_t depth = kDepth) {
    std::string out;
    out.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i)
        out.append(open);
    out.append(inner);
    for (std::size_t i = 0; i < depth; ++i)
        out.append(close);
    return out;
}

} // namespace testdeep
