/*
 * Converts doubles and second counts by testing the limits before the cast or the addition,
 * because an out-of-range cast and a signed overflow are both undefined.
 */
#include "clip/numbers.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace clip {

std::int64_t saturating_i64(double v) {
    using L = std::numeric_limits<std::int64_t>;
    if (std::isnan(v))
        return 0;
    // 2^63 is exact as a double; anything at or past it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    if (v >= kLimit)
        return L::max();
    // Strictly below, because -2^63 itself fits in an int64.
    if (v < -kLimit)
        return L::min();
    return static_cast<std::int64_t>(v);
}

std::int64_t rounded_i64(double v) {
    return saturating_i64(std::round(v));
}

std::chrono::steady_clock::time_point saturating_after(std::chrono::steady_clock::time_point now,
                                                       std::int64_t seconds) {
    using Clock = std::chrono::steady_clock;
    if (seconds <= 0)
        return now;
    // The whole seconds left before the clock's last time point; the addition is made only for
    // fewer than these, so it can't overflow.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (seconds >= room.count())
        return Clock::time_point::max();
    return now + std::chrono::seconds(seconds);
}

std::string fixed3(double seconds) {
    return fmt::format("{:.3f}", seconds);
}

} // namespace clip
