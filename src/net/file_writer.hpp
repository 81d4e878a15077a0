#pragma once
// Writes a stream of small pieces into a file in large, ordered writes on a thread of its own,
// so the thread that receives them does not also wait on the page cache.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace net {

class FileWriter {
  public:
    static constexpr std::size_t kBuffer = 1u << 20;
    // `fd` stays the caller's and must outlive the writer. Without `threaded`, or when no
    // thread can be started, the writes happen in `append` and `flush`.
    FileWriter(int fd, std::size_t buffer, bool threaded);
    ~FileWriter(); // bytes not yet flushed are dropped
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // False once a write has failed (`error()` says why); nothing after it reaches the file.
    bool append(std::string_view bytes);
    // Every appended byte is in the file, or false.
    bool flush();
    // Bytes in the file so far: a prefix of what was appended.
    std::uint64_t written() const;
    int error() const;

  private:
    bool hand_over();
    void run();
    bool write_out(std::string_view bytes);

    int fd_;
    std::size_t capacity_;
    std::string filling_;
    mutable std::mutex mutex_; // guards the fields below
    std::condition_variable changed_;
    std::string pending_; // the writer thread's alone while has_pending_ is set
    bool has_pending_ = false;
    bool stop_ = false;
    std::uint64_t written_ = 0;
    int error_ = 0;
    std::thread thread_;
};

// Gives a finished file its final name durably: its bytes reach the disk before the rename
// and the folder's new entry after it, so a power loss cannot leave a short file under the
// final name that the caller has already recorded. The errno of the step that failed.
std::expected<void, int> sync_rename(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

} // namespace net
