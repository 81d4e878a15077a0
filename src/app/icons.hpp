#pragma once
#include <span>
#include <string_view>
#include <vector>

namespace app {
// The icon at the hicolor theme's usual sizes, as PNG bytes.
std::vector<std::span<const unsigned char>> window_icons();
// The icon's SVG text.
std::string_view scalable_icon();
} // namespace app
