/*
 * Decides which shell operations the page may call and which URLs it may have opened, from two
 * constant tables. Operations are looked up by their whole key, URLs matched against patterns. The
 * refusal functions only word the answer; asking first is up to the caller.
 */
#include "shell/grants.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace shell {
namespace {

// Sorted, for the lookup.
constexpr auto kGranted = std::to_array<std::string_view>({
    "app.identifier",
    "app.name",
    "app.version",
    "dialog.message",
    "dialog.open",
    "dialog.save",
    "opener.open_url",
    "window.center",
    "window.close",
    "window.current_monitor",
    "window.hide",
    "window.inner_position",
    "window.inner_size",
    "window.internal_toggle_maximize",
    "window.is_always_on_top",
    "window.is_focused",
    "window.is_fullscreen",
    "window.is_maximized",
    "window.is_minimized",
    "window.is_visible",
    "window.maximize",
    "window.minimize",
    "window.outer_position",
    "window.outer_size",
    "window.primary_monitor",
    "window.scale_factor",
    "window.set_always_on_top",
    "window.set_focus",
    "window.set_fullscreen",
    "window.set_min_size",
    "window.set_position",
    "window.set_size",
    "window.set_title",
    "window.show",
    "window.start_dragging",
    "window.title",
    "window.toggle_maximize",
    "window.unmaximize",
    "window.unminimize",
});
// Binary search would miss keys in an unsorted table, so a key added out of order stops the build.
static_assert(std::ranges::is_sorted(kGranted));

// Compared byte for byte, so the case of the scheme matters.
constexpr auto kUrlScope = std::to_array<std::string_view>({
    "mailto:*",
    "tel:*",
    "http://*",
    "https://*",
});

} // namespace

std::span<const std::string_view> granted_operations() {
    return kGranted;
}

bool is_granted(std::string_view operation) {
    return std::ranges::binary_search(kGranted, operation);
}

std::string acl_refusal(std::string_view operation) {
    return fmt::format("Command {} not allowed by ACL", operation);
}

std::span<const std::string_view> open_url_scope() {
    return kUrlScope;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: linear in practice, no recursion.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so a '*' in the text cannot use up the wildcard.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and retries: for "a*bc" on "abbc", 'c'
            // fails on the second 'b', the star takes the first, and "bc" then matches.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match the empty rest, so "tel:*" accepts "tel:".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool url_in_scope(std::string_view url) {
    return std::ranges::any_of(kUrlScope, [&](auto pattern) { return glob_match(pattern, url); });
}

std::string url_refusal(std::string_view url) {
    return fmt::format("Not allowed to open the URL {}", url);
}

} // namespace shell
