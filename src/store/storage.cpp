/*
 * Measures the disk space of the podcast, thumbnail and recording folders and clears the first two
 * on request. The command entry points at the end unpack their arguments and call the overloads
 * taking the app, which work out the paths, act on them and return the sizes as JSON. Clearing
 * answers with sizes measured afterwards. Podcast removal is passed to a callback that must be
 * connected beforehand, while thumbnails are deleted here.
 */
#include "store/storage.hpp"
#include "commands/bodies.hpp"

#include <cstdlib>
#include <exception>

#include <glib.h>
#include <sys/stat.h>

#include "base/diag.hpp"
#include "base/hook.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "store/store.hpp"

namespace storage {
namespace {

bool is_folder_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> clear_thumbs(const StoragePaths& paths) {
    // A folder that was never created counts as already cleared.
    if (!exists_following_links(paths.thumbs))
        return {};
    std::error_code ec;
    // With the error code, a failed deletion is reported through ec and becomes the localized
    // message below.
    fs::remove_all(paths.thumbs, ec);
    if (ec)
        return std::unexpected(
            i18n::localize_with(i18n::msg::common::couldnt_delete, ec.message()));
    return {};
}

hook::BasicHook<shell::App&> podcasts_clearer; // connected by on_clear_podcasts

// The podcast downloads belong to the podcast module; until it is connected nothing is removed.
std::expected<void, std::string> clear_podcasts(shell::App& app) {
    podcasts_clearer.notify(app);
    return {};
}

} // namespace

std::optional<fs::path> music_folder(const char* xdg_music, const char* home, Need need) {
    auto usable = [need](const fs::path& dir) {
        struct stat st {};
        // Need::Named accepts a configured folder without touching the disk; otherwise it must
        // exist as a directory, possibly through a link.
        return need == Need::Named || (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    };
    // The desktop's music folder wins; "Music" under the home folder is tried when that one is
    // null, empty or not usable.
    if (xdg_music && *xdg_music && usable(xdg_music))
        return fs::path(xdg_music);
    if (home && *home && usable(fs::path(home) / "Music"))
        return fs::path(home) / "Music";
    return std::nullopt;
}

std::optional<fs::path> music_folder(Need need) {
    return music_folder(g_get_user_special_dir(G_USER_DIRECTORY_MUSIC), std::getenv("HOME"), need);
}

StoragePaths storage_paths(const fs::path& data_dir, const std::optional<fs::path>& music) {
    StoragePaths paths;
    paths.podcasts = data_dir / "podcasts";
    paths.thumbs = data_dir / "cache" / "thumbs";
    // Without a music folder, recordings stays unset and measure_usage leaves its size out.
    if (music)
        paths.recordings = *music / kRecordingsFolder;
    return paths;
}

StoragePaths storage_paths(shell::App& app) {
    return storage_paths(store::data_dir(app), music_folder());
}

// Adds up file sizes recursively. Links count as 0 and are not entered, so a link back to a parent
// cannot cause endless recursion. A folder with files of 100 and 50 bytes and a link to a large
// file gives 150.
std::uint64_t dir_size(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return 0;
    if (!S_ISDIR(st.st_mode))
        return static_cast<std::uint64_t>(st.st_size);
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    // An unreadable folder counts as 0 instead of failing the whole measurement.
    if (ec)
        return 0;
    std::uint64_t total = 0;
    // increment(ec) reports a read error without throwing; what was added up so far is still
    // returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        total += dir_size(it->path());
    }
    return total;
}

std::expected<StorageUsage, std::string> measure_usage(const StoragePaths& paths) {
    try {
        StorageUsage usage;
        usage.podcasts_bytes = dir_size(paths.podcasts);
        usage.thumbs_bytes = dir_size(paths.thumbs);
        struct stat st {};
        // Tells a missing folder from an empty one: the size stays unset unless a real directory
        // is there, whereas an empty one gets a size.
        if (paths.recordings && ::lstat(paths.recordings->c_str(), &st) == 0 &&
            !S_ISLNK(st.st_mode) && is_folder_following_links(*paths.recordings))
            usage.recordings_bytes = dir_size(*paths.recordings);
        return usage;
    } catch (...) {
        // Path building and the directory walk can still throw, for instance when memory runs out;
        // the caller gets that as error text.
        return std::unexpected(diag::panic_message(std::current_exception()));
    }
}

json::Ordered write_usage(const StorageUsage& usage) {
    json::Ordered out = json::Ordered::object();
    out["podcastsBytes"] = usage.podcasts_bytes;
    out["thumbsBytes"] = usage.thumbs_bytes;
    // The key is left out, not written as 0, when there is no recordings folder.
    if (usage.recordings_bytes)
        out["recordingsBytes"] = *usage.recordings_bytes;
    return out;
}

std::expected<void, std::string> clear_kind(shell::App& app, const StoragePaths& paths,
                                            std::string_view kind) {
    if (kind == "thumbs")
        return clear_thumbs(paths);
    if (kind == "podcasts")
        return clear_podcasts(app);
    // Recordings end up here too, as does any unknown kind: they are measured but cannot be
    // deleted through this command.
    return std::unexpected(i18n::localize(i18n::msg::store::cant_delete_item));
}

std::expected<json::Ordered, std::string> storage_usage(shell::App& app) {
    auto usage = measure_usage(storage_paths(app));
    if (!usage)
        return std::unexpected(usage.error());
    return write_usage(*usage);
}

std::expected<json::Ordered, std::string> storage_clear(shell::App& app, std::string_view kind) {
    // The same paths serve clearing and measuring, so the reply describes the folders just acted
    // on.
    StoragePaths paths = storage_paths(app);
    // A failed clear returns its error at once, without new sizes, even if some files are already
    // gone.
    if (auto cleared = clear_kind(app, paths, kind); !cleared)
        return std::unexpected(cleared.error());
    auto usage = measure_usage(paths);
    if (!usage)
        return std::unexpected(usage.error());
    return write_usage(*usage);
}

bool on_clear_podcasts(std::function<void(shell::App&)> clear) {
    return podcasts_clearer.connect(std::move(clear));
}

lib::Reply storage_usage(lib::Args& args) {
    return storage_usage(args.app());
}

lib::Reply storage_clear(lib::Args& args) {
    return storage_clear(args.app(), args.str("kind"));
}

} // namespace storage
