/*
 * Orders file names by the value of the numbers in them and uses that order to list a folder's
 * media files or to step from one to the next. The commands run their bodies through `guarded`, so
 * a standard exception becomes a reply. Beneath them, walk reads one folder, examine accepts or
 * rejects each entry, and a callback collects what passed. list_folder then sorts the displayed
 * names, while neighbour_file makes one pass over the raw names for the nearest. Nothing is
 * cached, so each request reads the folder again.
 */
#include "history/library.hpp"
#include "commands/bodies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/endings.hpp"
#include "base/unicode.hpp"
#include "base/uri.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "store/store.hpp"

namespace library {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::strong_ordering bytes_cmp(std::string_view a, std::string_view b) {
    int c = a.compare(b); // char_traits<char> compares bytes as unsigned
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Compares the digit runs at i and j by value and moves both past them.
std::strong_ordering digit_run_cmp(std::string_view a, std::size_t& i, std::string_view b,
                                   std::size_t& j) {
    // Leading zeros are skipped first, so "007" yields "7" and "000" yields an empty run, which
    // stands for zero. `pos` ends past the whole run in either case.
    auto run = [](std::string_view s, std::size_t& pos) {
        while (pos < s.size() && s[pos] == '0')
            ++pos;
        std::size_t start = pos;
        while (pos < s.size() && is_digit(s[pos]))
            ++pos;
        return s.substr(start, pos - start);
    };
    std::string_view ra = run(a, i);
    std::string_view rb = run(b, j);
    // Without leading zeros the longer run is the larger number: "10" beats "9" by length, before
    // any digit is compared. The runs are not converted to integers, so a very long one cannot
    // overflow.
    if (ra.size() != rb.size())
        return ra.size() <=> rb.size();
    return bytes_cmp(ra, rb);
}

// Compares the lower-case forms of the characters at i and j and moves both past them.
std::strong_ordering char_cmp(std::string_view a, std::size_t& i, std::string_view b,
                              std::size_t& j) {
    // Both positions must lie inside their texts. A digit facing a letter is also compared here,
    // because natural_cmp uses digit_run_cmp only when both sides have a digit.
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
        ++i;
        ++j;
        return static_cast<unsigned char>(ascii_lower(static_cast<char>(ca))) <=>
               static_cast<unsigned char>(ascii_lower(static_cast<char>(cb)));
    }
    char32_t xa = unicode::next_char(a, i);
    char32_t xb = unicode::next_char(b, j);
    if (xa == xb)
        return std::strong_ordering::equal; // same character, same lower-case form
    // A lower-case form can have more than one character, so the forms are compared as strings.
    std::u32string la, lb;
    unicode::lower_char(xa, la);
    unicode::lower_char(xb, lb);
    return la <=> lb;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::int64_t unix_millis(const struct timespec& t) {
    if (t.tv_sec < 0)
        return 0;
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// One listed entry of a folder walk.
struct Found {
    // Kept beside `name` because the system finds the file only by these exact bytes, while the
    // displayed text may differ from them.
    std::string raw;  // the name's own bytes
    std::string name; // as the screen shows it (UTF-8)
    MediaKind kind;
    struct stat info;
    // True once fstatat has filled `info`; until then `info` is all zeros.
    bool have_info;
};

// Decides whether a directory entry is a media file to list. Only regular files are: folders,
// symbolic links, FIFOs and devices are left out.
std::optional<Found> examine(int dir_fd, const dirent& entry, bool want_info) {
    std::string_view raw = entry.d_name;
    if (raw == "." || raw == "..")
        return std::nullopt;
    // Some file systems report no type in the directory entry. DT_UNKNOWN therefore stays a
    // candidate and is settled by fstatat below.
    if (entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN)
        return std::nullopt;
    std::string name = uri::display_basename(raw);
    auto kind = media_kind(name);
    if (!kind)
        return std::nullopt;

    Found found{std::string(raw), std::move(name), *kind, {}, false};
    // The name has already passed as media, so other files cost no fstatat call.
    // AT_SYMLINK_NOFOLLOW describes a link itself, which then fails the regular file test. An
    // entry that vanished since readdir is skipped rather than failing the walk.
    if (want_info || entry.d_type == DT_UNKNOWN) {
        if (fstatat(dir_fd, entry.d_name, &found.info, AT_SYMLINK_NOFOLLOW) != 0)
            return std::nullopt;
        // A FIFO or device named like media would hold the engine on it.
        if (!S_ISREG(found.info.st_mode))
            return std::nullopt;
        found.have_info = true;
    }
    return found;
}

struct OpenError {
    int code;
};

// Walks one level of the folder; a read error ends the walk with what was found.
template <class Fn>
std::expected<void, OpenError> walk(const std::string& folder, bool want_info, Fn&& take) {
    DirHandle dir(opendir(folder.c_str()));
    if (!dir)
        return std::unexpected(OpenError{errno});
    // The descriptor belongs to the directory stream and is closed with it, so it must not be
    // closed separately. It lets examine look names up relative to the open folder.
    int fd = dirfd(dir.get());
    while (true) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (!entry)
            break;
        // `entry` is valid only until the next readdir, so examine copies the name into Found, and
        // the callback receives ownership of that copy.
        if (auto found = examine(fd, *entry, want_info))
            take(std::move(*found));
    }
    return {};
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Runs a command body; an exception becomes `fallback` when given, else the failure text.
template <class Fn> lib::Reply guarded(Fn&& body, std::optional<lib::Json> fallback) {
    try {
        return body();
    } catch (const std::exception& e) {
        if (fallback)
            return *fallback;
        return std::unexpected(std::string(e.what()));
    }
}

} // namespace

// Walks both texts in step; the text that ends first is the lesser. "ep2" precedes "ep10" because
// 2 < 10. "a01" and "a1" agree at each step, so both end together and bytes_cmp puts "a01" first.
std::strong_ordering natural_cmp(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (true) {
        if (j >= b.size())
            return i >= a.size() ? bytes_cmp(a, b) : std::strong_ordering::greater;
        if (i >= a.size())
            return std::strong_ordering::less;
        auto order =
            is_digit(a[i]) && is_digit(b[j]) ? digit_run_cmp(a, i, b, j) : char_cmp(a, i, b, j);
        if (order != 0)
            return order;
    }
}

std::string_view kind_name(MediaKind kind) {
    return kind == MediaKind::Video ? "video" : "audio";
}

std::optional<MediaKind> media_kind(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    // The dot must have text on both sides within the last component: ".mp4" and "clip." have no
    // extension here, and a path ending in '/' has an empty name.
    if (name.empty() || name == ".." || dot == std::string_view::npos || dot == 0 ||
        dot + 1 == name.size())
        return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    // An extension longer than the longest known ending cannot match, so it is turned away before
    // the copy is made.
    if (ext.size() > endings::longest())
        return std::nullopt;
    std::string lower(ext);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    // Only video and audio files are listed.
    const auto kind = endings::kind_with(lower, endings::kListed);
    if (kind == endings::Kind::Video)
        return MediaKind::Video;
    if (kind == endings::Kind::Audio)
        return MediaKind::Audio;
    return std::nullopt;
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!folder.empty() && folder.back() != '/')
        out.push_back('/');
    out.append(name);
    return out;
}

nlohmann::json to_json(const FolderEntry& entry) {
    return {{"path", entry.path},
            {"name", entry.name},
            {"size", entry.size},
            {"modified", entry.modified},
            {"kind", kind_name(entry.kind)}};
}

std::expected<std::vector<FolderEntry>, std::string> list_folder(std::string_view folder) {
    std::string dir(folder);
    std::vector<FolderEntry> entries;
    // Asking for the file info guarantees that size and time are filled for each entry. The path
    // is built from the raw bytes, not from the displayed name.
    auto walked = walk(dir, true, [&](Found&& found) {
        entries.push_back({uri::path_text(join(folder, found.raw)), std::move(found.name),
                           static_cast<std::uint64_t>(found.info.st_size),
                           unix_millis(found.info.st_mtim), found.kind});
    });
    if (!walked)
        return std::unexpected(fmt::format("{}: {}",
                                           i18n::localize(i18n::msg::history::cant_open_folder),
                                           store::os_error_text(walked.error().code)));
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& x, const FolderEntry& y) {
        return natural_cmp(x.name, y.name) < 0;
    });
    return entries;
}

std::optional<std::string> normalize_path(std::string_view text) {
    constexpr std::string_view kFilePrefix = "file:///";
    std::string path(text.starts_with(kFilePrefix) ? text.substr(kFilePrefix.size() - 1) : text);
    auto scheme = path.find("://");
    if (scheme != std::string::npos && scheme >= 2)
        return std::nullopt;
    return path;
}

// The order is judged by names alone, so the file at `path` need not exist any more. The search
// does not wrap around: past the last or first file the result is nothing.
std::optional<std::string> neighbour_file(std::string_view path, Direction direction) {
    auto kind = media_kind(path);
    auto slash = path.rfind('/');
    if (!kind || slash == std::string_view::npos)
        return std::nullopt;
    // For a file directly under the root the slash itself is the folder; cutting it off would
    // leave an empty name that cannot be opened.
    std::string folder(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
    std::string_view current = path.substr(slash + 1);

    std::vector<std::string> names;
    auto walked = walk(folder, false, [&](Found&& found) {
        // Names that differ from the current one only in ASCII case are left out too, so the
        // tie-break on bytes cannot offer them as neighbours.
        if (found.kind == *kind && !ascii_iequal(found.raw, current))
            names.push_back(std::move(found.raw));
    });
    if (!walked)
        return std::nullopt;

    const std::string* chosen = nullptr;
    // Keeps the nearest name on the wanted side without sorting. For Next from "ep2" among "ep10",
    // "ep1" and "ep3", "ep10" is chosen first, "ep1" is passed over and "ep3" replaces "ep10".
    // `chosen` points into `names`, which must not change from here on.
    for (const auto& name : names) {
        auto order = natural_cmp(name, current);
        bool wanted = direction == Direction::Next ? order > 0 : order < 0;
        if (!wanted)
            continue;
        bool better = !chosen || (direction == Direction::Next ? natural_cmp(name, *chosen) < 0
                                                               : natural_cmp(name, *chosen) > 0);
        if (better)
            chosen = &name;
    }
    if (!chosen)
        return std::nullopt;
    return uri::path_text(join(folder, *chosen));
}

lib::Reply library_scan(lib::Args& args) {
    return guarded(
        [&]() -> lib::Reply {
            auto entries = list_folder(args.path("folder"));
            if (!entries)
                return std::unexpected(entries.error());
            lib::Json out = lib::Json::array();
            for (const auto& entry : *entries)
                out.push_back(to_json(entry));
            return out;
        },
        std::nullopt);
}

namespace {

// The reply is null for a network address, an unreadable folder, a missing neighbour or an
// exception, so the page cannot tell these apart. library_scan instead reports its failures as
// text.
lib::Reply neighbour(lib::Args& args, Direction direction) {
    return guarded(
        [&]() -> lib::Reply {
            auto path = normalize_path(args.path("path"));
            auto found = path ? neighbour_file(*path, direction) : std::nullopt;
            return found ? lib::Json(*found) : lib::Json(nullptr);
        },
        lib::Json(nullptr));
}

} // namespace

lib::Reply library_next(lib::Args& args) {
    return neighbour(args, Direction::Next);
}

lib::Reply library_previous(lib::Args& args) {
    return neighbour(args, Direction::Previous);
}

} // namespace library
