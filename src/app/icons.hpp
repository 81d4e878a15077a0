#pragma once
#include <span>
#include <vector>

namespace app {
// The window icon in several sizes, as PNG bytes.
std::vector<std::span<const unsigned char>> window_icons();
} // namespace app
