#pragma once
// File descriptors: an owner that closes on every path out, and a write that finishes.
#include <string_view>
#include <utility>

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

// Writes all of `bytes`, retrying after signals; false on any other failure.
bool write_all(int fd, std::string_view bytes);

} // namespace fd
