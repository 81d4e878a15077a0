#pragma once
// How much of a file the kernel still holds unwritten (dirty or under writeback), from its
// page-cache statistics (cachestat, Linux 6.5 and later): a file flushed with fsync has none,
// while one merely written keeps its pages dirty for as long as the kernel's expiry allows.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace testdisk {

// None where the kernel cannot tell.
inline std::optional<std::uint64_t> unwritten_pages(const std::filesystem::path& path) {
    struct Range {
        std::uint64_t offset, length; // length 0: to the end
    } range{0, 0};
    struct Stat {
        std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
    } stat{};
    constexpr long kCachestat = 451; // the same number on every architecture
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    long rc = ::syscall(kCachestat, fd, &range, &stat, 0);
    ::close(fd);
    if (rc != 0)
        return std::nullopt;
    return stat.dirty + stat.writeback;
}

} // namespace testdisk
