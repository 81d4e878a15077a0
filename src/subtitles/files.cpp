/*
 * Reads a file whole under a size limit, writes derived files through the store, and takes path
 * strings apart. read_bounded checks the size by path, opens the file, checks the descriptor and
 * then counts the bytes as they arrive, because the file can change between these steps. Failures
 * come back as values, not exceptions of this code's own. The path functions look only at the
 * string, never at the disk, and extension and stem both rest on file_name.
 */
#include "subtitles/files.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "store/store.hpp"

namespace subfiles {
namespace {

// Closes the descriptor and frees the heap int that holds it, so each return after the open
// releases both.
struct FdCloser {
    void operator()(const int* fd) const {
        ::close(*fd);
        delete fd;
    }
};
using Fd = std::unique_ptr<int, FdCloser>;

constexpr bool is_separator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

std::string os_error_text(int error) {
    return store::os_error_text(error);
}

std::expected<std::string, ReadError> read_bounded(const std::filesystem::path& path,
                                                   std::uintmax_t limit) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(ReadError{ReadFailure::Metadata, os_error_text(errno)});
    // An early answer for large regular files, before anything is opened; the loop below enforces
    // the limit on what is really read.
    if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > limit)
        return std::unexpected(ReadError{ReadFailure::TooLarge, {}});
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type
    // check.
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0)
        return std::unexpected(ReadError{ReadFailure::Read, os_error_text(errno)});
    Fd fd(new int(raw));
    // A folder, FIFO or device passes the size check and may never end.
    if (::fstat(raw, &info) != 0 || !S_ISREG(info.st_mode)) {
        int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return std::unexpected(ReadError{ReadFailure::Read, os_error_text(error)});
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (bytes.size() <= limit) {
        // Asks for at most one byte past the limit. With limit 10 and 10 bytes held it asks for 1:
        // getting none means the file fits, getting one makes 11 and TooLarge.
        std::size_t want = std::min<std::uintmax_t>(sizeof buffer, limit + 1 - bytes.size());
        ssize_t n = ::read(raw, buffer, want);
        // A signal interrupted the read before any data came; nothing is lost by trying again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(ReadError{ReadFailure::Read, os_error_text(errno)});
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() > limit)
        return std::unexpected(ReadError{ReadFailure::TooLarge, {}});
    return bytes;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
    return store::write_user_file_plain(path, bytes);
}

std::expected<void, std::string> create_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    // A folder that already exists is no error, so repeated calls succeed.
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(os_error_text(ec.value()));
    return {};
}

// The result is a view into the caller's string and must not outlive it. "a/b/./" loses its slash,
// then the ".", then the next slash, and gives "b".
std::string_view file_name(std::string_view path) {
    // Trailing separators and "." components do not count.
    while (true) {
        while (!path.empty() && is_separator(path.back()))
            path.remove_suffix(1);
        std::size_t cut = path.find_last_of("/\\");
        std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
        if (last != ".")
            return last == ".." ? std::string_view() : last;
        path.remove_suffix(1);
    }
}

std::optional<std::string> extension(std::string_view path) {
    std::string_view name = file_name(path);
    std::size_t dot = name.rfind('.');
    // ".srt" has no extension, while "a." has an empty one; callers can tell the two apart.
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::string_view stem(std::string_view path) {
    std::string_view name = file_name(path);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return name;
    // Only the last dot cuts: "film.ko.srt" gives "film.ko".
    return name.substr(0, dot);
}

} // namespace subfiles
