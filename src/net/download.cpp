#include "net/download.hpp"
#include "core/fd.hpp"

#include <fcntl.h>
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

std::string errno_text() {
    return std::strerror(errno);
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// One attempt: the request, the check on the head, the body into the partial file.
struct Attempt {
    const DownloadOptions& options;
    std::filesystem::path part;
    std::uint64_t offset = 0;
    RangeCheck check;
    std::unique_ptr<fd::Unique> out;
    std::optional<DownloadFailure> failure;
    DownloadProgress progress;
    Clock::time_point last_event;
    bool cancelled = false;

    void report(bool force) {
        auto now = Clock::now();
        if (!options.progress || (!force && now - last_event < options.progress_interval))
            return;
        last_event = now;
        options.progress(progress);
    }

    bool on_head(const Head& head) {
        check = check_range_response(static_cast<std::uint16_t>(head.status), offset,
                                     visible_content_range(head));
        if (check.kind != RangeCheck::Append && check.kind != RangeCheck::Restart)
            return false;
        bool append = check.kind == RangeCheck::Append;
        progress.received = append ? offset : 0;
        auto length = head.content_length();
        progress.total = length ? progress.received + *length : 0;
        int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        out = std::make_unique<fd::Unique>(::open(part.c_str(), flags, 0600));
        if (out->get() < 0) {
            failure = DownloadFailure{DownloadFailure::Save, 0, errno_text(), "write"};
            return false;
        }
        report(true);
        return true;
    }

    bool on_data(std::string_view data) {
        if (options.cancelled && options.cancelled()) {
            cancelled = true;
            return false;
        }
        if (!fd::write_all(out->get(), data)) {
            failure = DownloadFailure{DownloadFailure::Save, 0, errno_text(), "write"};
            return false;
        }
        progress.received += data.size();
        if (options.piece_written)
            options.piece_written(progress);
        report(false);
        return true;
    }
};

std::expected<void, DownloadFailure> finish(const std::filesystem::path& part,
                                            const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::rename(part, file, ec);
    if (ec)
        return std::unexpected(DownloadFailure{DownloadFailure::Save, 0, ec.message(), "write"});
    return {};
}

} // namespace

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
        Attempt a{options, part, size_or_zero(part), {}, nullptr, std::nullopt, {}, {}, false};
        Request request;
        request.url = url;
        if (a.offset > 0)
            request.headers.push_back({"Range", fmt::format("bytes={}-", a.offset)});
        Sink sink{[&a](const Head& h) { return a.on_head(h); },
                  [&a](std::string_view d) { return a.on_data(d); }};
        auto outcome = client.perform(request, sink);
        a.out.reset();
        if (a.cancelled) {
            std::error_code ec;
            std::filesystem::remove(part, ec);
            return std::unexpected(DownloadFailure{DownloadFailure::Cancelled, 0, "cancelled", {}});
        }
        if (a.failure)
            return std::unexpected(*a.failure);
        if (!outcome) {
            bool before_head = outcome.error().stage == Stage::Send;
            return std::unexpected(DownloadFailure{DownloadFailure::Network, 0,
                                                   outcome.error().text,
                                                   before_head ? "request" : "read"});
        }
        switch (a.check.kind) {
        case RangeCheck::AlreadyComplete:
            if (auto done = finish(part, file); !done)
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
            return std::unexpected(DownloadFailure{DownloadFailure::Status,
                                                   a.check.status,
                                                   fmt::format("HTTP {}", a.check.status),
                                                   {}});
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
            a.report(true);
        if (auto done = finish(part, file); !done)
            return std::unexpected(done.error());
        return Downloaded{a.progress.received, false};
    }
    return std::unexpected(
        DownloadFailure{DownloadFailure::Status, 416, "the server refused every range", {}});
}

} // namespace net
