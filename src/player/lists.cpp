#include "player/lists.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"
#include "history/library.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "player/allow.hpp"
#include "player/player.hpp"

namespace player::lists {

namespace {

constexpr auto kListEndings = std::to_array<std::string_view>({".m3u", ".m3u8", ".pls"});
// What a list's text starts with when its name does not say so.
constexpr auto kListHeads = std::to_array<std::string_view>({"#EXTM3U", "[playlist]"});
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
// Enough of a file to see a list's head behind a byte-order mark.
constexpr std::size_t kSniffBytes = 16;

bool has_list_ending(const fs::path& path) {
    const auto name = text::ascii_lower(path.filename().string());
    return std::ranges::any_of(kListEndings, [&](std::string_view e) { return name.ends_with(e); });
}

bool starts_like_list(std::string_view head) {
    if (head.starts_with(kUtf8Mark))
        head.remove_prefix(kUtf8Mark.size());
    return std::ranges::any_of(kListHeads, [&](std::string_view h) {
        return head.size() >= h.size() && text::iequals_ascii(head.substr(0, h.size()), h);
    });
}

bool is_pls(std::string_view text) {
    constexpr std::string_view kHead = "[playlist]";
    text = text::trim_ascii(text);
    return text.size() >= kHead.size() && text::iequals_ascii(text.substr(0, kHead.size()), kHead);
}

// Any line starting "#EXT-X-" makes an M3U an HLS playlist, as the engine tells them apart.
bool is_hls(std::string_view text) {
    constexpr std::string_view kTag = "#EXT-X-";
    for (auto at = text.find(kTag); at != std::string_view::npos; at = text.find(kTag, at + 1))
        if (at == 0 || text[at - 1] == '\n')
            return true;
    return false;
}

enum class Kind { Missing, Media, List };

// One open tells whether an entry exists as a regular file and whether it is a list. Folders,
// FIFOs, devices and sockets count as missing; they are not even opened, as opening a device
// can act on it.
Kind kind_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Kind::Missing;
    auto file = fd::open_regular(path.c_str());
    if (!file)
        return Kind::Missing;
    if (has_list_ending(path))
        return Kind::List;
    std::array<char, kSniffBytes> head{};
    const auto got = ::read(file->fd.get(), head.data(), head.size());
    return got > 0 && starts_like_list(std::string_view(head.data(), static_cast<std::size_t>(got)))
               ? Kind::List
               : Kind::Media;
}

// The list's text as UTF-8 where it says so; other bytes stay as the file system's names.
std::string list_text(std::string bytes) {
    if (bytes.starts_with("\xFF\xFE"))
        return encoding::decode_utf16(std::string_view(bytes).substr(2), false);
    if (bytes.starts_with("\xFE\xFF"))
        return encoding::decode_utf16(std::string_view(bytes).substr(2), true);
    if (bytes.starts_with(kUtf8Mark))
        bytes.erase(0, kUtf8Mark.size());
    return bytes;
}

// The entry a line names: every non-comment line of an M3U, the value of a PLS "FileN=".
std::optional<std::string_view> entry_of(std::string_view line, bool pls) {
    line = text::trim_ascii(line);
    if (line.empty() || line.front() == '#')
        return std::nullopt;
    if (!pls)
        return line;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq < 5 || !text::iequals_ascii(line.substr(0, 4), "file"))
        return std::nullopt;
    if (!std::ranges::all_of(line.substr(4, eq - 4),
                             [](char c) { return text::is_ascii_digit(c); }))
        return std::nullopt;
    return text::trim_ascii(line.substr(eq + 1));
}

bool is_address(std::string_view entry) {
    const auto colon = entry.find("://");
    return colon != std::string_view::npos && colon > 0 &&
           std::ranges::all_of(entry.substr(0, colon), [](char c) {
               return text::is_ascii_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                      c == '.';
           });
}

bool is_remote(std::string_view entry) {
    return is_address(entry) && !text::ascii_lower(entry.substr(0, 7)).starts_with("file://");
}

// How a list's expansion ended: an HLS playlist is one stream of segments that the engine's
// demuxer plays, not a list of media.
enum class Read { Done, Stream, Unread };

class Flattener {
  public:
    Flat take() { return std::move(flat_); }
    std::size_t refused() const { return refused_; }

    Read expand(const fs::path& list, int depth) {
        std::error_code ec;
        const auto key = fs::weakly_canonical(list, ec);
        // A list that leads back into one being expanded would never end.
        if (ec || open_.contains(key.string())) {
            flat_.cut = true;
            return Read::Done;
        }
        auto file = fd::open_regular(list.c_str());
        if (!file)
            return Read::Unread;
        auto bytes = fd::read_all(file->fd.get(), kMaxListBytes, file->size);
        if (!bytes) {
            flat_.cut = flat_.cut || bytes.error() == EFBIG;
            return Read::Unread;
        }
        const auto text = list_text(std::move(*bytes));
        if (is_hls(text))
            return Read::Stream;
        open_.insert(key.string());
        walk(text, list.parent_path(), depth);
        open_.erase(key.string());
        return Read::Done;
    }

    // A folder's media as the library lists them, hidden files left out, each held to the
    // rules of a list's entries.
    std::expected<void, std::string> expand_folder(const fs::path& folder) {
        auto listed = library::list_folder(folder.string());
        if (!listed)
            return std::unexpected(listed.error());
        for (auto it = listed->begin(); it != listed->end(); ++it) {
            if (full()) {
                flat_.cut = true;
                break;
            }
            if (!it->name.starts_with('.'))
                add(it->path, folder, 1);
        }
        return {};
    }

    bool full() const { return looked_at_ >= kMaxEntries; }

  private:
    void walk(std::string_view text, const fs::path& folder, int depth) {
        const bool pls = is_pls(text);
        std::size_t at = 0;
        while (at < text.size()) {
            auto end = text.find('\n', at);
            if (end == std::string_view::npos)
                end = text.size();
            if (auto entry = entry_of(text.substr(at, end - at), pls))
                add(*entry, folder, depth);
            if (full()) {
                flat_.cut = flat_.cut || text.find_first_not_of(" \t\r\n", end) != text.npos;
                return;
            }
            at = end + 1;
        }
    }

    // An entry the page could not load itself (a wrapper, generator or descriptor address) is
    // left out: the engine would open it with rights the page's loads do not have.
    void keep(std::string entry) {
        if (address_allowed(entry))
            flat_.entries.push_back(std::move(entry));
        else
            ++refused_;
    }

    void add(std::string_view entry, const fs::path& folder, int depth) {
        ++looked_at_;
        if (is_remote(entry)) {
            keep(std::string(entry));
            return;
        }
        fs::path path = uri::file_uri_path(entry).value_or(std::string(entry));
        if (path.is_relative())
            path = folder / path;
        path = path.lexically_normal();
        switch (kind_of(path)) {
        case Kind::Missing:
            return;
        case Kind::Media:
            // The engine names what it plays in its events: a name that is not UTF-8 goes in
            // the form that reaches the page intact.
            keep(uri::path_text(path.native()));
            return;
        case Kind::List:
            if (depth >= kMaxDepth)
                flat_.cut = true;
            else if (expand(path, depth + 1) == Read::Stream)
                keep(uri::path_text(path.native()));
            return;
        }
    }

    Flat flat_;
    std::set<std::string> open_;
    std::size_t looked_at_ = 0;
    std::size_t refused_ = 0;
};

std::atomic<std::uint64_t> written_count{0};

} // namespace

std::optional<std::expected<Flat, std::string>> expand(std::string_view target) {
    if (target.empty() || is_remote(target))
        return std::nullopt;
    const fs::path path = uri::file_uri_path(target).value_or(std::string(target));
    Flattener flattener;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        if (auto ok = flattener.expand_folder(path); !ok)
            return std::unexpected(ok.error());
    } else if (kind_of(path) == Kind::List) {
        const auto read = flattener.expand(path, 1);
        if (read == Read::Stream)
            return std::nullopt;
        if (read == Read::Unread)
            return std::unexpected(i18n::localize(i18n::msg::player::list_unread));
    } else {
        return std::nullopt;
    }
    // Once per load: a list can hold thousands of refused entries.
    if (flattener.refused() > 0)
        qlog::warn(kLog, "{}: {} entries refused", path.string(), flattener.refused());
    auto flat = flattener.take();
    if (flat.entries.empty())
        return std::unexpected(i18n::localize(i18n::msg::player::nothing_to_play));
    return flat;
}

std::optional<fs::path> write_flat(const fs::path& dir, const Flat& flat) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
    for (const auto& old : fs::directory_iterator(dir, ec))
        fs::remove(old.path(), ec);
    const auto file = dir / fmt::format("{}-{}.m3u", ::getpid(), ++written_count);
    fd::Unique out(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid())
        return std::nullopt;
    std::string text = "#EXTM3U\n";
    for (const auto& entry : flat.entries)
        text.append(entry).push_back('\n');
    if (!fd::write_all(out.get(), text))
        return std::nullopt;
    return file;
}

} // namespace player::lists
