#pragma once
// The radio and partner-directory states the program starts with; their caches arrive with
// the radio and live TV features.
#include <string_view>

namespace radio {
struct RadioState {
    static constexpr std::string_view kStateName = "RadioState";
};
} // namespace radio

namespace kbox {
struct KboxState {
    static constexpr std::string_view kStateName = "KboxState";
};
} // namespace kbox
