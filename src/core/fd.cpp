/*
 * Opens, reads and writes POSIX descriptors. open_regular holds its descriptor in a Unique, so a
 * return after a failed check closes it, while success moves it into the result. The read and
 * write loops only borrow a descriptor, which stays the caller's to close.
 */
#include "core/fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fd {

void Unique::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::expected<RegularFile, int> open_regular(const char* path) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before fstat can turn it
    // down.
    Unique fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(errno);
    if (!S_ISREG(st.st_mode))
        return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // Reads of a regular file never block; the flag only mattered for the open.
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Written write_counted(int fd, std::string_view bytes) {
    Written done;
    while (done.bytes < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done.bytes, bytes.size() - done.bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, so EIO stands in; done.bytes keeps what
            // earlier rounds wrote.
            done.error = n < 0 ? errno : EIO;
            break;
        }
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
        // A total equal to limit passes: with limit 100000, reads of 65536 and 34464 fit, and one
        // byte more gives EFBIG.
        if (bytes.size() + static_cast<std::size_t>(n) > limit)
            return std::unexpected(EFBIG);
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

} // namespace fd
