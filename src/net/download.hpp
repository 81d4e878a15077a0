#pragma once
// A download into "<file>.part" that resumes from what is already there and gets the final
// name only once the whole file has arrived.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace net {

// Space a download leaves free on the file system it writes to: a disk filled to its last
// byte breaks every other program's saving, the player's own documents included.
inline constexpr std::uint64_t kKeepFreeBytes = 512ull << 20;
// Free space is looked at again after this much more of the body: often enough that a fast
// link cannot eat the reserve between two looks, rarely enough to cost nothing.
inline constexpr std::uint64_t kFreeSpaceCheckEvery = 8ull << 20;

// What is wrong when writing `more` bytes through `fd` would leave less than `keep_free` on
// its file system ("{free} bytes free, …"); none when there is room, when `keep_free` is 0 or
// when the free space cannot be told.
std::optional<std::string> short_of_space(int fd, std::uint64_t more, std::uint64_t keep_free);

struct DownloadProgress {
    std::uint64_t received = 0; // bytes in the file so far
    std::uint64_t total = 0;    // 0: the server states no length
};

struct Downloaded {
    std::uint64_t size = 0;
    bool was_complete = false; // the partial file already held the whole file
};

struct DownloadFailure {
    enum Kind {
        Network,     // no answer, or the body broke off
        Status,      // an answer the download can't use; `status` says which
        Save,        // the partial file or the rename failed
        Interrupted, // fewer bytes than the stated length; the next attempt resumes
        Cancelled,   // `cancelled` said so; the partial file is gone
    };
    Kind kind = Network;
    int status = 0;
    std::string detail; // for logs
    // Where a Network or Save failure happened: "request", "read", "write", "size" or
    // "space" (a Save failure, ENOSPC: the write would eat into `keep_free`).
    std::string_view stage;
    bool timed_out = false; // a Network failure: no answer, or no data, in the client's time
    int error = 0;          // a Save failure: the system's error number
};

struct DownloadOptions {
    std::chrono::milliseconds progress_interval{250};
    // Called with the start, at most once an interval while bytes arrive, and at the end.
    std::function<void(const DownloadProgress&)> progress;
    // No call at the end, only at the start and once an interval.
    bool report_end = true;
    // Asked before each piece of the body is written: true stops the download, removes the
    // partial file and fails with Cancelled.
    std::function<bool()> cancelled;
    // Whenever more of the body has reached the file, without the interval. The body is
    // written in large pieces beside the transfer; at each progress report, at a failure and
    // at the end the file holds all of it.
    std::function<void(const DownloadProgress&)> piece_written;
    // The most the whole file may hold, 0 for no limit. A longer stated length, or a body that
    // goes past it, fails as Network at the stage "size" and removes the partial file.
    std::uint64_t max_size = 0;
    // `progress` after every piece of the body instead of once an interval, without waiting
    // for the file: `received` counts what arrived, some of it maybe still on its way there.
    bool progress_each_piece = false;
    // A cancel keeps what arrived in the partial file, so that the next attempt resumes.
    bool cancel_keeps_partial = false;
    // An answer to a resume that does not go on from the partial file's end (a 206 from
    // another byte, a 416) removes the partial file and fails as Status with that status,
    // without a second request.
    bool strict_resume = false;
    // Free space the download leaves on the partial file's file system, checked when the
    // answer comes (against its stated length) and while the body is written; 0 for none.
    // Running short fails as Save at the stage "space" and keeps the partial file.
    std::uint64_t keep_free = kKeepFreeBytes;
    // False: the whole file stays as the partial file, for the caller to check and name.
    bool give_final_name = true;
};

std::filesystem::path partial_path(const std::filesystem::path& file);

std::expected<Downloaded, DownloadFailure> download_resumable(const Client& client,
                                                              const std::string& url,
                                                              const std::filesystem::path& file,
                                                              const DownloadOptions& options);

} // namespace net
