#include "shell/write_grants.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/uri.hpp"

namespace shell {
namespace {

// "a/./b" and "a//b" are the file the dialog named; a relative path never is.
std::string key_of(const std::filesystem::path& path) {
    // Purely textual: "/v/./a//b.srt" becomes "/v/a/b.srt", but symbolic links are not resolved.
    return path.is_absolute() ? path.lexically_normal().string() : std::string();
}

// The key of a path or a file:// address; empty for anything else.
std::string address_key(std::string_view address) {
    // A key with an embedded NUL would be cut short at c_str() in holds(), so stat would look at
    // another file.
    if (address.find('\0') != std::string_view::npos)
        return {};
    if (auto path = uri::file_uri_path(address))
        return key_of(*path);
    if (address.find("://") != std::string_view::npos)
        return {};
    return key_of(std::filesystem::path(address));
}

} // namespace

void WriteGrants::grant(const std::filesystem::path& path) {
    auto key = key_of(path);
    if (key.empty())
        return;
    std::lock_guard lock(mutex_);
    // Duplicates are kept on purpose of counting: two grants for one path allow two takes.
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

void OpenedFiles::record(std::string_view address) {
    auto key = address_key(address);
    if (key.empty())
        return;
    std::lock_guard lock(mutex_);
    // A repeated file keeps its first place in the queue, so recording it again does not delay its
    // removal.
    if (std::ranges::find(recorded_, key) != recorded_.end())
        return;
    if (recorded_.size() == kMaxRecorded)
        recorded_.pop_front();
    recorded_.push_back(std::move(key));
}

bool OpenedFiles::holds(std::string_view address) const {
    const auto key = address_key(address);
    if (key.empty())
        return false;
    {
        // The lock ends before stat, so a slow disk does not hold up record().
        std::lock_guard lock(mutex_);
        if (std::ranges::find(recorded_, key) == recorded_.end())
            return false;
    }
    struct stat st {};
    return ::stat(key.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace shell
