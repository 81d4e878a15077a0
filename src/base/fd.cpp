/*
 * Opens regular files for reading, and reads or writes whole byte runs, with failures told by
 * errno values. Both public opens go through open_checked, which keeps the descriptor in a Unique,
 * so an early return closes it. open_regular_beside tries the path without following a link and
 * resolves it only when that fails with ELOOP. The read and write loops take a bare descriptor and
 * leave it open for its owner.
 */
#include "base/fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fd {

// Move assignment releases its source before calling this, so moving an object onto itself keeps
// the descriptor.
void Unique::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace {

std::expected<RegularFile, int> open_checked(const char* path, int flags) {
    Unique fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
    if (!fd.valid())
        return std::unexpected(errno);
    struct stat st {};
    // The errno is copied into the result before `fd` closes on the way out, so the close cannot
    // overwrite it.
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(errno);
    if (!S_ISREG(st.st_mode))
        return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // Reads of a regular file never block; the flag only mattered for the open.
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> real_path(const char* path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
    if (!real)
        return std::nullopt;
    return std::string(real.get());
}

// /music/a.lrc lies inside /music, but /music2/a.lrc does not: its byte 6 is '2', not a slash. The
// folder itself does not count.
bool is_inside(std::string_view path, std::string_view folder) {
    if (folder == "/")
        return path.size() > 1 && path.starts_with('/');
    return path.size() > folder.size() + 1 && path.starts_with(folder) &&
           path[folder.size()] == '/';
}

} // namespace

std::expected<RegularFile, int> open_regular(const char* path) {
    return open_checked(path, 0);
}

std::expected<RegularFile, int> open_regular_beside(const char* path) {
    auto direct = open_checked(path, O_NOFOLLOW);
    if (direct || direct.error() != ELOOP)
        return direct;
    std::string_view name(path);
    std::size_t slash = name.rfind('/');
    std::string folder = slash == std::string_view::npos ? std::string(".")
                         : slash == 0                    ? std::string("/")
                                                         : std::string(name.substr(0, slash));
    // Both sides are resolved, so links in the folder's own path do not spoil the comparison.
    auto target = real_path(path);
    auto home = real_path(folder.c_str());
    if (!target || !home)
        return std::unexpected(errno);
    if (!is_inside(*target, *home))
        return std::unexpected(ELOOP);
    // The resolved path has no link left; one swapped in since fails here.
    return open_checked(target->c_str(), O_NOFOLLOW);
}

Written write_counted(int fd, std::string_view bytes) {
    Written done;
    while (done.bytes < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done.bytes, bytes.size() - done.bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            done.error = n < 0 ? errno : EIO;
            break;
        }
        // A write may take only part; the next turn starts after it.
        done.bytes += static_cast<std::size_t>(n);
    }
    return done;
}

bool write_all(int fd, std::string_view bytes) {
    return write_counted(fd, bytes).error == 0;
}

std::expected<std::string, int> read_all(int fd, std::size_t limit, std::size_t expected) {
    std::string bytes;
    bytes.reserve(std::min(expected, limit));
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (n == 0)
            return bytes;
        // Checked before the append, so the string never outgrows `limit`; exactly `limit` bytes
        // still pass.
        if (bytes.size() + static_cast<std::size_t>(n) > limit)
            return std::unexpected(EFBIG);
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

} // namespace fd
