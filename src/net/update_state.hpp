#pragma once
// The program-update state: the installer the last download verified, and whether a
// download runs.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace update {
struct UpdateState {
    static constexpr std::string_view kStateName = "UpdateState";

    std::mutex ready_mutex;                                             // guards ready
    std::optional<std::pair<std::string, std::filesystem::path>> ready; // version, package
    std::atomic<bool> busy{false};
};
} // namespace update
