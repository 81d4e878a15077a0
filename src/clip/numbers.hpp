#pragma once
// Numbers from the page reach deadlines, option texts and cache keys unbounded: these
// helpers turn any double into a value that is defined for every input.
#include <chrono>
#include <cstdint>
#include <string>

namespace clip {

// Truncates toward zero into int64, saturating at both ends; NaN gives 0.
std::int64_t saturating_i64(double v);
// Rounds half away from zero, then saturates as above.
std::int64_t rounded_i64(double v);
// `now` plus whole seconds, saturating at the clock's latest time point.
std::chrono::steady_clock::time_point saturating_after(std::chrono::steady_clock::time_point now,
                                                       std::int64_t seconds);
// Fixed point with exactly three fraction digits, correctly rounded (12.5 gives "12.500").
std::string fixed3(double seconds);

} // namespace clip
