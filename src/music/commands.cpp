/*
 * Serves the music library's commands: scanning folders, returning the stored library, reading
 * loose files, finding lyrics and naming the default folder. The first four hand their work to a
 * pool with a deferred answer, while the default folder is answered directly. Arguments are taken
 * out before the job is queued, and the job returns its result as JSON text. The library and
 * loose-file commands work on the MusicState that manage_state registers, so that setup has to
 * come first.
 */
#include "music/commands.hpp"
#include "commands/bodies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <system_error>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/rt.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/uri.hpp"
#include "music/pool.hpp"
#include "music/scan.hpp"
#include "music/tags.hpp"
#include "music/track.hpp"
#include "shell/app.hpp"
#include "store/storage.hpp"

namespace music {

namespace {

std::int64_t mtime_millis(const struct stat& st) {
    // Times before 1970, and exactly the epoch, become 0; otherwise 12 s and 345,678,901 ns give
    // 12,345, the rest of the nanoseconds being cut off.
    if (st.st_mtim.tv_sec < 0 || (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0))
        return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The whole file when it is a regular file of at most `limit` bytes; a FIFO or a device
// named like a sidecar is refused at once instead of holding a pool thread, and so is a link
// out of the song's folder.
std::optional<std::string> read_sidecar(const fs::path& path, std::size_t limit) {
    auto file = fd::open_regular_beside(path.c_str());
    if (!file || file->size > limit)
        return std::nullopt;
    auto bytes = fd::read_all(file->fd.get(), limit, static_cast<std::size_t>(file->size));
    return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

// None means the path is skipped: its name is not audio or stat fails. A file that exists but
// whose reading throws still yields a Song.
std::optional<Song> read_file_entry(const std::string& text, FolderCoverCache& covers,
                                    SidecarFinder& sidecars, std::int64_t added) {
    fs::path path(text);
    struct stat st {};
    if (!is_audio_file(text) || ::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    ScanEntry entry{path, static_cast<std::uint64_t>(st.st_size), mtime_millis(st),
                    sidecars.find(path).has_value()};
    try {
        return read_track(entry, covers, added);
    } catch (...) {
        // Catching everything here keeps one broken file from ending the whole list in read_files.
        return default_song(entry, added, std::nullopt);
    }
}

nlohmann::ordered_json lyrics_answer(std::string text, std::string_view source) {
    nlohmann::ordered_json out;
    out["text"] = std::move(text);
    out["source"] = source;
    return out;
}

std::string songs_text(const std::vector<Song>& songs) {
    std::string out;
    write_song(songs, out);
    return out;
}

} // namespace

void manage_state(shell::App& app, const fs::path& data_dir) {
    fs::path dir = data_dir / "music";
    (void)store::create_private_dirs(dir / "art");
    app.states().manage(std::make_shared<MusicState>(dir));
}

// One timestamp, cover cache and sidecar finder serve the whole call, so its songs share the same
// `added` value.
std::vector<Song> read_files(MusicState* state, const std::vector<std::string>& paths) {
    const std::int64_t added = now_millis();
    FolderCoverCache covers;
    SidecarFinder sidecars;
    std::vector<Song> songs;
    // The limit counts paths, not songs: of 6,000 paths the first 5,000 are tried, and if 10 of
    // those are skipped, 4,990 songs come back.
    const std::size_t count = std::min(paths.size(), kReadFilesLimit);
    for (std::size_t i = 0; i < count; ++i)
        if (auto song = read_file_entry(paths[i], covers, sidecars, added))
            songs.push_back(std::move(*song));
    if (state)
        state->remember_art_sources(songs);
    return songs;
}

std::string decode_sidecar(std::string_view bytes) {
    constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
    std::string_view rest = bytes.starts_with(kUtf8Mark) ? bytes.substr(3) : bytes;
    // Plain ASCII also ends here. A UTF-16 mark cannot, as the bytes FE and FF never occur in
    // valid UTF-8.
    if (encoding::is_utf8(rest))
        return std::string(rest);
    // The mark settles the encoding, so damaged text behind it is still decoded as UTF-8 and never
    // reaches the EUC-KR fallback.
    if (bytes.starts_with(kUtf8Mark))
        return encoding::decode_utf8(rest);
    // The flag is false for little-endian and true for big-endian: FF FE 41 00 and FE FF 00 41
    // both mean "A".
    if (bytes.starts_with("\xFF\xFE"))
        return encoding::decode_utf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF"))
        return encoding::decode_utf16(bytes.substr(2), true);
    return encoding::decode(encoding::Encoding::EucKr, bytes);
}

nlohmann::ordered_json read_lyrics(const std::string& path) {
    if (auto sidecar = find_sidecar(path)) {
        if (auto bytes = read_sidecar(*sidecar, kSidecarLimit)) {
            std::string text = decode_sidecar(*bytes);
            // A blank sidecar falls through to the tags, as an unreadable one does; trimming is
            // only for this test, and the text is returned untrimmed.
            if (!text::trim(text).empty())
                return lyrics_answer(std::move(text), "lrc");
        }
    }
    auto track = tags::read(path, false);
    if (!track)
        return nullptr;
    if (auto lyrics = tag_lyrics(track->tags))
        return lyrics_answer(std::move(*lyrics), "tag");
    return nullptr;
}

std::optional<std::string> default_folder() {
    auto folder = storage::music_folder(storage::Need::Existing);
    if (!folder)
        return std::nullopt;
    return uri::path_text(folder->native());
}

void music_scan(lib::Args args, lib::Deferred answer) {
    shell::App& app = args.app();
    // The folders are copied into the job, but `app` is held by reference and must outlive it.
    on_pool(std::move(answer), {}, [&app, folders = args.strings("folders")] {
        ScanConfig config{available_processors()};
        return snapshot_text(*scan_folders(app, folders, config));
    });
}

void music_library(lib::Args args, lib::Deferred answer) {
    auto state = args.state_ptr<MusicState>();
    on_pool(std::move(answer), {}, [state] { return library_text(*state); });
}

void music_read_files(lib::Args args, lib::Deferred answer) {
    auto state = args.app().state<MusicState>();
    on_pool(std::move(answer), {"[]", {}}, [state, paths = args.paths("paths")] {
        return songs_text(read_files(state.get(), paths));
    });
}

void music_lyrics(lib::Args args, lib::Deferred answer) {
    on_pool(std::move(answer), {"null", {}}, [path = args.path("path")] {
        // By default dump throws on invalid UTF-8; with `replace`, bad bytes in the lyrics become
        // U+FFFD and the answer still goes out.
        return read_lyrics(path).dump(-1, ' ', false,
                                      nlohmann::ordered_json::error_handler_t::replace);
    });
}

lib::Reply music_default_folder(lib::Args&) {
    auto folder = default_folder();
    return folder ? nlohmann::ordered_json(*folder) : nlohmann::ordered_json(nullptr);
}

} // namespace music
