#pragma once
// File descriptors: an owner that closes on every path out, and a write that finishes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace fd {

class Unique {
  public:
    explicit Unique(int fd = -1) : fd_(fd) {}
    Unique(Unique&& other) noexcept : fd_(other.release()) {}
    Unique& operator=(Unique&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    ~Unique() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_;
};

// A regular file opened for reading, with its size. It is opened without blocking and
// checked before any read, so a FIFO or device never holds the caller; a folder fails with
// EISDIR, anything else that is not a regular file with EINVAL.
struct RegularFile {
    Unique fd;
    std::uint64_t size = 0;
};
std::expected<RegularFile, int> open_regular(const char* path);
// open_regular for a file found beside another (lyrics, a folder image): a link is followed
// only when its target lies in the same folder or below it, so a link planted in a shared
// folder cannot hand out a file from elsewhere. One that leads out fails with ELOOP.
std::expected<RegularFile, int> open_regular_beside(const char* path);

// Reads `fd` to its end, retrying after signals; EFBIG once more than `limit` bytes came (a
// file that grows while it is read is held to the same limit), else the read's errno.
std::expected<std::string, int> read_all(int fd, std::size_t limit, std::size_t expected = 0);

// Writes all of `bytes`, retrying after signals: how many reached `fd`, and the errno that
// stopped the rest (EIO for a write that took nothing), 0 once all are written.
struct Written {
    std::size_t bytes = 0;
    int error = 0;
};
Written write_counted(int fd, std::string_view bytes);

// Writes all of `bytes`, retrying after signals; false on any other failure.
bool write_all(int fd, std::string_view bytes);

} // namespace fd
