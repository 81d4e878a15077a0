#pragma once
// The program-update state the program starts with; filled by the update feature.
#include <string_view>

namespace update {
struct UpdateState {
    static constexpr std::string_view kStateName = "UpdateState";
};
} // namespace update
