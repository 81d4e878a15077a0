#include "music/playlist_files.hpp"
#include "commands/bodies.hpp"
#include "music/commands.hpp"

#include <array>
#include <cerrno>

#include "base/encoding.hpp"
#include "base/endings.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "music/music.hpp"
#include "music/pool.hpp"
#include "music/scan.hpp"
#include "store/store.hpp"

namespace playlists {

namespace {

// What the page adds to a chosen name that lacks a playlist extension.
constexpr std::string_view kAddedExtension = ".m3u8";

constexpr auto kExtensions = endings::select<endings::kMusicList>();

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

std::string read_failure(int error) {
    return i18n::localize_with(i18n::msg::music::read_failed, store::os_error_text(error));
}

// A playlist that names no encoding and is not Korean either is most likely Latin-1.
constexpr auto kNotKorean = encoding::Encoding::Windows1252;

std::string json_string(std::string_view text) {
    std::string out;
    music::write_string(text, out);
    return out;
}

std::string booleans_text(const std::vector<bool>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            out += ',';
        out += values[i] ? "true" : "false";
    }
    out += ']';
    return out;
}

} // namespace

bool is_playlist_path(std::string_view path) {
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    auto dot = name.find_last_of('.');
    if (name == ".." || dot == std::string_view::npos || dot == 0)
        return false;
    std::string_view extension = name.substr(dot + 1);
    for (auto accepted : kExtensions)
        if (text::iequals_ascii(extension, accepted))
            return true;
    return false;
}

std::string decode_text(std::string_view bytes) {
    if (!bytes.starts_with(kUtf8Mark))
        return encoding::decode_unlabelled(bytes, kNotKorean);
    std::string_view rest = bytes.substr(3);
    if (encoding::is_utf8(rest))
        return std::string(rest);
    // A UTF-8 mark before bytes that are not UTF-8 says nothing; a second mark names the rest.
    return encoding::decode_unlabelled(rest, kNotKorean);
}

std::expected<std::string, std::string> read_playlist_text(const std::string& path) {
    // A regular file only, and a link only to a file of its own folder: a list planted in a
    // music folder cannot hand out a private file's lines.
    auto file = fd::open_regular_beside(path.c_str());
    if (!file)
        return std::unexpected(read_failure(file.error()));
    if (file->size > kPlaylistFileLimit)
        return std::unexpected(i18n::localize(i18n::msg::music::too_large));
    auto bytes = fd::read_all(file->fd.get(), kPlaylistFileLimit, file->size);
    if (!bytes && bytes.error() == EFBIG)
        return std::unexpected(i18n::localize(i18n::msg::music::too_large));
    if (!bytes)
        return std::unexpected(read_failure(bytes.error()));
    return decode_text(*bytes);
}

std::expected<void, std::string> write_playlist_text(const std::string& path,
                                                     std::string_view text) {
    return store::write_user_file(path, text);
}

std::vector<bool> paths_exist(const std::vector<std::string>& paths) {
    std::vector<bool> found;
    found.reserve(paths.size());
    // A list's entry counts only as audio: "/etc/passwd" in a list is no song.
    for (const auto& path : paths)
        found.push_back(!path.empty() && music::is_audio_file(path));
    return found;
}

void music_m3u_read(lib::Args args, lib::Deferred answer) {
    auto path = args.path("path");
    if (!is_playlist_path(path))
        return answer.answer(std::unexpected(i18n::localize(i18n::msg::music::not_playlist)));
    music::on_pool(std::move(answer), {{}, "reading the playlist file failed"},
                   [path]() -> std::expected<std::string, std::string> {
                       auto text = read_playlist_text(path);
                       if (!text)
                           return std::unexpected(text.error());
                       return json_string(*text);
                   });
}

void music_m3u_write(lib::Args args, lib::Deferred answer) {
    auto path = args.path("path");
    if (!is_playlist_path(path))
        return answer.answer(std::unexpected(i18n::localize(i18n::msg::music::not_playlist)));
    // Only where the user chose in the save dialog: the page's text never names the file.
    // A name chosen without the extension is given ".m3u8" by the page.
    auto& grants = args.app().write_grants();
    const bool chosen =
        grants.take(path) || (path.ends_with(kAddedExtension) &&
                              grants.take(path.substr(0, path.size() - kAddedExtension.size())));
    if (!chosen)
        return answer.answer(std::unexpected(store::save_failed(EACCES)));
    music::on_pool(std::move(answer), {{}, "writing the playlist file failed"},
                   [path, text = args.str("text")]() -> std::expected<std::string, std::string> {
                       auto written = write_playlist_text(path, text);
                       if (!written)
                           return std::unexpected(written.error());
                       return std::string("null");
                   });
}

void music_paths_exist(lib::Args args, lib::Deferred answer) {
    music::on_pool(std::move(answer), {"[]", {}},
                   [paths = args.paths("paths")] { return booleans_text(paths_exist(paths)); });
}

} // namespace playlists
