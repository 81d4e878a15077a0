#pragma once
// Splitting subtitle text into lines: at LF, a CR right before it removed with it.
#include <algorithm>
#include <string_view>
#include <vector>

namespace subcues {

inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Counting first spares the regrowth of a vector of a million lines.
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

// The end a reader gives a cue: its computed end when that lies after the start.
inline double clamp_end(double start, double end) {
    return end > start ? end : start;
}

} // namespace subcues
