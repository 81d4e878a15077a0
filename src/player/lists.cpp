#include "player/lists.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"
#include "history/library.hpp"
#include "i18n/i18n.hpp"
#include "player/allow.hpp"
#include "player/player.hpp"

namespace player {
namespace {

namespace fs = std::filesystem;

constexpr i18n::LocalizedText kNothingToPlay{"재생할 파일이 없어요", "There is nothing to play",
                                             "再生できるファイルがありません", "没有可播放的文件"};
constexpr i18n::LocalizedText kListUnread{"재생 목록을 읽지 못했어요", "Couldn't read the playlist",
                                          "プレイリストを読み込めませんでした", "无法读取播放列表"};

// The names the engine reads as a list whatever they hold.
constexpr auto kListExtensions = std::to_array<std::string_view>({"m3u", "m3u8", "pls"});
// The first lines by which the engine knows a list under any name.
constexpr auto kListHeaders = std::to_array<std::string_view>({"#extm3u", "[playlist]"});
// Far above any real list; the engine's own reader stops at a few megabytes too.
constexpr std::size_t kMaxListBytes = 16u << 20;
// How much of a file tells whether it is a list, and an HLS playlist's tags come early.
constexpr std::size_t kHeadBytes = 4096;

std::string local_path(const std::string& address) {
    if (auto path = uri::file_uri_path(address))
        return *path;
    return address.starts_with('/') ? address : std::string();
}

bool has_list_extension(const std::string& path) {
    const auto name = std::string_view(path).substr(path.find_last_of('/') + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    const auto ext = text::ascii_lower(name.substr(dot + 1));
    return std::ranges::find(kListExtensions, ext) != kListExtensions.end();
}

std::string_view without_mark(std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

bool has_list_header(std::string_view text) {
    const auto head = text::ascii_lower(text::trim(without_mark(text)).substr(0, 16));
    return std::ranges::any_of(kListHeaders, [&](auto h) { return head.starts_with(h); });
}

// An HLS playlist is a stream the engine's demuxer plays, not a list of entries.
bool is_hls(std::string_view text) {
    return text.find("#EXT-X-") != std::string_view::npos;
}

// The first bytes of a file, without reading a large media file whole.
std::string head_of(int fd) {
    std::string head(kHeadBytes, '\0');
    const ssize_t n = ::read(fd, head.data(), head.size());
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return head;
}

bool is_list_file(const std::string& path) {
    auto file = fd::open_regular(path.c_str());
    if (!file)
        return false;
    const auto head = head_of(file->fd.get());
    return (has_list_extension(path) || has_list_header(head)) && !is_hls(head);
}

// "File1=…" of a PLS list; none for its other lines.
std::optional<std::string_view> pls_entry(std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq < 5 || !text::iequals_ascii(line.substr(0, 4), "file"))
        return std::nullopt;
    const auto number = line.substr(4, eq - 4);
    if (!std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return text::trim(line.substr(eq + 1));
}

// The list's entries as written: M3U lines that are no comment, or PLS File entries.
std::vector<std::string> written_entries(std::string_view text) {
    const bool pls = text::ascii_lower(text::trim(text).substr(0, 16)).starts_with("[playlist]");
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text::trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (pls) {
            if (auto entry = pls_entry(line); entry && !entry->empty())
                out.emplace_back(*entry);
        } else if (!line.empty() && !line.starts_with('#')) {
            out.emplace_back(line);
        }
    }
    return out;
}

// Relative entries are the list's neighbours.
std::string resolved(const std::string& entry, const fs::path& folder) {
    if (entry.find("://") != std::string::npos || entry.starts_with('/'))
        return entry;
    return (folder / entry).lexically_normal().string();
}

// What an entry may be: an address the page may load, but no folder and no list, which the
// engine would open as a list of its own.
bool entry_allowed(const std::string& entry) {
    if (!address_allowed(entry))
        return false;
    const auto path = local_path(entry);
    if (path.empty())
        return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !is_list_file(path));
}

std::expected<std::vector<std::string>, std::string> folder_entries(const std::string& folder) {
    auto listed = library::list_folder(folder);
    if (!listed)
        return std::unexpected(listed.error());
    std::vector<std::string> entries;
    for (const auto& entry : *listed)
        if (!entry.name.starts_with('.'))
            entries.push_back(entry.path);
    return entries;
}

std::expected<std::vector<std::string>, std::string> list_entries(const std::string& path) {
    auto file = fd::open_regular(path.c_str());
    if (!file)
        return std::unexpected(i18n::localize(kListUnread));
    auto bytes = fd::read_all(file->fd.get(), kMaxListBytes, file->size);
    if (!bytes)
        return std::unexpected(i18n::localize(kListUnread));
    const auto text = without_mark(*bytes);
    std::vector<std::string> entries;
    for (const auto& written : written_entries(text)) {
        auto entry = resolved(written, fs::path(path).parent_path());
        if (entry_allowed(entry))
            entries.push_back(std::move(entry));
        else
            qlog::warn(kLog, "list {}: entry {} refused", path, written);
    }
    return entries;
}

} // namespace

std::optional<std::expected<std::vector<std::string>, std::string>>
expanded_entries(const std::string& address) {
    const auto path = local_path(address);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    std::expected<std::vector<std::string>, std::string> entries;
    if (S_ISDIR(st.st_mode))
        entries = folder_entries(path);
    else if (is_list_file(path))
        entries = list_entries(path);
    else
        return std::nullopt;
    if (entries && entries->empty())
        return std::unexpected(i18n::localize(kNothingToPlay));
    return entries;
}

} // namespace player
