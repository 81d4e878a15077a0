#pragma once
// File endings and the kind of media each names, from the table the page reads too
// (share/media-endings.json, turned into endings_table.hpp when the build is configured).
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "endings_table.hpp"

namespace endings {

// The row of a lower-case ending, if the table has one.
constexpr std::optional<Ending> find(std::string_view lower) {
    for (const Ending& row : kTable)
        if (row.name == lower)
            return row;
    return std::nullopt;
}

constexpr bool has(std::string_view lower, Flag flag) {
    const auto row = find(lower);
    return row && (row->flags & flag) != 0;
}

// The kind of a lower-case ending that carries `flag`.
constexpr std::optional<Kind> kind_with(std::string_view lower, Flag flag) {
    const auto row = find(lower);
    if (!row || (row->flags & flag) == 0)
        return std::nullopt;
    return row->kind;
}

namespace detail {
template <unsigned F, Kind... K> constexpr bool picked(const Ending& row) {
    return (row.flags & F) != 0 && (sizeof...(K) == 0 || ((row.kind == K) || ...));
}
template <unsigned F, Kind... K> constexpr std::size_t count() {
    std::size_t n = 0;
    for (const Ending& row : kTable)
        n += picked<F, K...>(row) ? 1 : 0;
    return n;
}
} // namespace detail

// The endings that carry flag F (and are of one of the kinds K, when any are named), in the
// table's order.
template <unsigned F, Kind... K> constexpr auto select() {
    std::array<std::string_view, detail::count<F, K...>()> out{};
    std::size_t i = 0;
    for (const Ending& row : kTable)
        if (detail::picked<F, K...>(row))
            out[i++] = row.name;
    return out;
}

// The longest ending the table names: a longer one is known to be none of them.
constexpr std::size_t longest() {
    std::size_t n = 0;
    for (const Ending& row : kTable)
        n = row.name.size() > n ? row.name.size() : n;
    return n;
}

} // namespace endings
