/*
 * Gathers small pieces in one buffer and writes it out once it reaches capacity, on a second
 * thread if one could be started, else on the caller's. hand_over() swaps the two buffers, so the
 * caller fills one while the other is written; has_pending_ says whose turn it is. A background
 * write error surfaces at a later append() or flush(). sync_rename() separately gives a finished
 * file its final name.
 */
#include "net/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.hpp"

namespace net {

FileWriter::FileWriter(int fd, std::size_t buffer, bool threaded) : fd_(fd), capacity_(buffer) {
    filling_.reserve(capacity_);
    if (!threaded)
        return;
    pending_.reserve(capacity_);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Written on the caller's thread instead.
    }
}

// Does not flush: bytes in filling_ are dropped, and so may be a pending piece the thread has not
// picked up. Call flush() first to keep them.
FileWriter::~FileWriter() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool FileWriter::write_out(std::string_view bytes) {
    const auto done = fd::write_counted(fd_, bytes);
    std::lock_guard lock(mutex_);
    // Bytes that got out before an error count too, so written() covers a partial write.
    written_ += done.bytes;
    error_ = done.error;
    return done.error == 0;
}

void FileWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return has_pending_ || stop_; });
        if (stop_)
            return;
        // The write runs unlocked: while has_pending_ is set, pending_ belongs to this thread, and
        // hand_over() waits for it to clear before swapping.
        lock.unlock();
        write_out(pending_);
        pending_.clear();
        lock.lock();
        has_pending_ = false;
        changed_.notify_all();
    }
}

// The filled buffer goes to the file: to the writer thread once it has finished the one
// before, or written here.
bool FileWriter::hand_over() {
    if (!thread_.joinable()) {
        bool ok = write_out(filling_);
        filling_.clear();
        return ok;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !has_pending_; });
    if (error_ != 0)
        return false;
    pending_.swap(filling_);
    has_pending_ = true;
    lock.unlock();
    changed_.notify_all();
    return true;
}

bool FileWriter::append(std::string_view bytes) {
    if (error() != 0)
        return false;
    filling_.append(bytes);
    return filling_.size() < capacity_ || hand_over();
}

bool FileWriter::flush() {
    if (!filling_.empty() && !hand_over())
        return false;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !has_pending_; });
    return error_ == 0;
}

std::uint64_t FileWriter::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

int FileWriter::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

namespace {

std::expected<void, int> sync_path(const std::filesystem::path& path, int flags) {
    fd::Unique file(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
    if (file.get() < 0 || ::fsync(file.get()) != 0)
        return std::unexpected(errno);
    return {};
}

} // namespace

std::expected<void, int> sync_rename(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
    // The contents are synced before the rename, so the final name does not reach the disk ahead
    // of them.
    if (auto synced = sync_path(from, O_NOFOLLOW); !synced)
        return synced;
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(errno);
    // A bare name such as "a.bin" has no parent path, so "." is synced instead.
    auto folder = to.parent_path();
    return sync_path(folder.empty() ? "." : folder, O_DIRECTORY);
}

} // namespace net
