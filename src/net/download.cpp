#include "net/download.hpp"
#include "base/fd.hpp"
#include "net/file_writer.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "net/net.hpp"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// One attempt: the request, the check on the head, the body into the partial file. The body
// is written in large pieces; the file holds everything received at each progress report,
// failure and end, so its size is always where the next attempt resumes.
struct Attempt {
    const DownloadOptions& options;
    std::filesystem::path part;
    std::uint64_t offset = 0;
    RangeCheck check{};
    std::unique_ptr<fd::Unique> out{};
    std::unique_ptr<FileWriter> writer{};
    std::optional<DownloadFailure> failure{};
    DownloadProgress progress{};
    std::uint64_t start = 0; // the file's size when the body began
    Clock::time_point last_event{};
    bool cancelled = false;
    std::uint64_t arrived = 0; // body bytes handed to the writer
    bool too_large = false;
    std::uint64_t space_checked_at = 0; // `arrived` when free space was last looked at
    bool refused = false;               // `strict_resume` turned the answer down

    void report() {
        if (options.progress)
            options.progress(progress);
    }

    bool write_failed() {
        count_written();
        failure = DownloadFailure{
            DownloadFailure::Save, 0, std::strerror(writer->error()), "write", false,
            writer->error()};
        return false;
    }

    // Takes the writer's count; tells `piece_written` when it moved.
    void count_written() {
        auto now_in_file = start + writer->written();
        if (now_in_file == progress.received)
            return;
        progress.received = now_in_file;
        if (options.piece_written)
            options.piece_written(progress);
    }

    // Past `max_size`: the transfer stops and the partial file goes.
    bool over_limit(std::uint64_t size) {
        if (options.max_size == 0 || size <= options.max_size)
            return false;
        too_large = true;
        failure = DownloadFailure{DownloadFailure::Network, 0,
                                  fmt::format("larger than {} bytes", options.max_size), "size"};
        return true;
    }

    // Less than `keep_free` would be left once `more` bytes (still to come) are written.
    bool short_of_space(std::uint64_t more) {
        auto detail = net::short_of_space(out->get(), more, options.keep_free);
        if (!detail)
            return false;
        failure =
            DownloadFailure{DownloadFailure::Save, 0, std::move(*detail), "space", false, ENOSPC};
        return true;
    }

    // An answer that does not go on from the partial file's end.
    bool resume_refused() const {
        return check.status == 416 ||
               (offset > 0 && check.status == 206 && check.kind != RangeCheck::Append);
    }

    bool on_head(const Head& head) {
        check = check_range_response(static_cast<std::uint16_t>(head.status), offset,
                                     visible_content_range(head));
        if (options.strict_resume && resume_refused()) {
            refused = true;
            return false;
        }
        if (check.kind != RangeCheck::Append && check.kind != RangeCheck::Restart)
            return false;
        bool append = check.kind == RangeCheck::Append;
        start = append ? offset : 0;
        progress.received = start;
        auto length = head.content_length();
        progress.total = length ? start + *length : 0;
        if (length && over_limit(start + *length))
            return false;
        int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        out = std::make_unique<fd::Unique>(::open(part.c_str(), flags, 0600));
        if (out->get() < 0) {
            const int error = errno;
            failure = DownloadFailure{
                DownloadFailure::Save, 0, std::strerror(error), "write", false, error};
            return false;
        }
        if (short_of_space(length.value_or(0)))
            return false;
        writer = std::make_unique<FileWriter>(out->get(), FileWriter::kBuffer, true);
        last_event = Clock::now();
        report();
        return true;
    }

    bool on_data(std::string_view data) {
        if (options.cancelled && options.cancelled()) {
            cancelled = true;
            return false;
        }
        arrived += data.size();
        if (over_limit(start + arrived))
            return false;
        // What the writer still holds counts as written: the reserve must hold after it.
        if (arrived - space_checked_at >= kFreeSpaceCheckEvery) {
            space_checked_at = arrived;
            if (short_of_space(arrived - writer->written()))
                return false;
        }
        if (!writer->append(data))
            return write_failed();
        if (options.progress_each_piece) {
            count_written();
            if (options.progress)
                options.progress({start + arrived, progress.total});
            return true;
        }
        auto now = Clock::now();
        if (now - last_event >= options.progress_interval) {
            if (!writer->flush())
                return write_failed();
            count_written();
            last_event = now;
            report();
            return true;
        }
        count_written();
        return true;
    }

    // After the transfer: what is still buffered goes into the file, then the file closes.
    void close() {
        if (writer && !failure && (!cancelled || options.cancel_keeps_partial)) {
            if (writer->flush())
                count_written();
            else
                write_failed();
        }
        writer.reset();
        out.reset();
    }
};

DownloadFailure status_failure(std::uint16_t status) {
    return DownloadFailure{DownloadFailure::Status, status, fmt::format("HTTP {}", status), {}};
}

std::expected<void, DownloadFailure> finish(const std::filesystem::path& part,
                                            const std::filesystem::path& file,
                                            const DownloadOptions& options) {
    if (!options.give_final_name)
        return {};
    if (auto moved = sync_rename(part, file); !moved)
        return std::unexpected(DownloadFailure{
            DownloadFailure::Save, 0, std::strerror(moved.error()), "write", false, moved.error()});
    return {};
}

} // namespace

std::optional<std::string> short_of_space(int fd, std::uint64_t more, std::uint64_t keep_free) {
    if (keep_free == 0)
        return std::nullopt;
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0)
        return std::nullopt;
    const auto free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free >= keep_free && free - keep_free >= more)
        return std::nullopt;
    return fmt::format("{} bytes free, {} more wanted, {} kept free", free, more, keep_free);
}

std::filesystem::path partial_path(const std::filesystem::path& file) {
    auto part = file;
    part += ".part";
    return part;
}

std::expected<Downloaded, DownloadFailure> download_resumable(const Client& client,
                                                              const std::string& url,
                                                              const std::filesystem::path& file,
                                                              const DownloadOptions& options) {
    const auto part = partial_path(file);
    // A partial file that turns out not to belong to this file is dropped once and the
    // download asked for again from the start.
    for (int round = 0; round < 2; ++round) {
        Attempt a{options, part, size_or_zero(part)};
        Request request;
        request.url = url;
        if (a.offset > 0)
            request.headers.push_back({"Range", fmt::format("bytes={}-", a.offset)});
        Sink sink{[&a](const Head& h) { return a.on_head(h); },
                  [&a](std::string_view d) { return a.on_data(d); }};
        auto outcome = client.perform(request, sink);
        a.close();
        if (a.too_large || a.refused) {
            std::error_code ec;
            std::filesystem::remove(part, ec);
            return std::unexpected(a.refused ? status_failure(a.check.status) : *a.failure);
        }
        if (a.cancelled) {
            std::error_code ec;
            if (!options.cancel_keeps_partial)
                std::filesystem::remove(part, ec);
            return std::unexpected(DownloadFailure{DownloadFailure::Cancelled, 0, "cancelled", {}});
        }
        if (a.failure)
            return std::unexpected(*a.failure);
        if (!outcome) {
            bool before_head = outcome.error().stage == Stage::Send;
            return std::unexpected(
                DownloadFailure{DownloadFailure::Network, 0, outcome.error().text,
                                before_head ? "request" : "read", outcome.error().timed_out});
        }
        switch (a.check.kind) {
        case RangeCheck::AlreadyComplete:
            if (auto done = finish(part, file, options); !done)
                return std::unexpected(done.error());
            return Downloaded{a.offset, true};
        case RangeCheck::Discard: {
            std::error_code ec;
            std::filesystem::remove(part, ec);
            if (ec)
                return std::unexpected(
                    DownloadFailure{DownloadFailure::Save, 0, ec.message(), "write"});
            continue;
        }
        case RangeCheck::Failed:
            return std::unexpected(status_failure(a.check.status));
        case RangeCheck::Append:
        case RangeCheck::Restart:
            break;
        }
        // Without a stated length, only a transfer that ended cleanly (the outcome above) is
        // taken as the whole file; a stated length must be met exactly.
        if (a.progress.total > 0 && a.progress.received != a.progress.total)
            return std::unexpected(DownloadFailure{
                DownloadFailure::Interrupted,
                0,
                fmt::format("{} of {} bytes", a.progress.received, a.progress.total),
                {}});
        if (options.report_end)
            a.report();
        if (auto done = finish(part, file, options); !done)
            return std::unexpected(done.error());
        return Downloaded{a.progress.received, false};
    }
    return std::unexpected(
        DownloadFailure{DownloadFailure::Status, 416, "the server refused every range", {}});
}

} // namespace net
