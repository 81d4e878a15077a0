#include "shell/write_grants.hpp"

#include <algorithm>

namespace shell {
namespace {

// "a/./b" and "a//b" are the file the dialog named; a relative path never is.
std::string key_of(const std::filesystem::path& path) {
    return path.is_absolute() ? path.lexically_normal().string() : std::string();
}

} // namespace

void WriteGrants::grant(const std::filesystem::path& path) {
    auto key = key_of(path);
    if (key.empty())
        return;
    std::lock_guard lock(mutex_);
    granted_.push_back(std::move(key));
}

bool WriteGrants::take(const std::filesystem::path& path) {
    const auto key = key_of(path);
    if (key.empty())
        return false;
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(granted_, key);
    if (it == granted_.end())
        return false;
    granted_.erase(it);
    return true;
}

} // namespace shell
