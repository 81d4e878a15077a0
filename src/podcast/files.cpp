// Where a show's downloads live, how an episode's file is named, the "podcast-download" event
// and the deletion of one episode's download.
#include <algorithm>
#include <array>

#include <cerrno>
#include <unistd.h>

#include "base/endings.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "podcast/podcast_dl.hpp"
#include "shell/app.hpp"
#include "store/store.hpp"

namespace podcast_dl {
namespace {

using podcast::PodcastDb;

constexpr auto kAudioExtensions = endings::select<endings::kEpisode>();

// Works on the last path segment alone: "a/ep.MP3?t=1" loses its query, leaves "ep.MP3" and gives
// "mp3". No dot, a trailing dot or an extension outside kAudioExtensions gives "mp3" too, so the
// result is never empty.
std::string extension_of(std::string_view address) {
    address = address.substr(0, address.find_first_of("?#"));
    auto slash = address.rfind('/');
    std::string_view segment =
        slash == std::string_view::npos ? address : address.substr(slash + 1);
    // Searched after the cut at the last slash, so a dot in a host or folder name is not taken for
    // an extension.
    auto dot = segment.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == segment.size())
        return "mp3";
    std::string ext = text::ascii_lower(segment.substr(dot + 1));
    if (std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext) == kAudioExtensions.end())
        return "mp3";
    return ext;
}

// The stored file name of the episode, else the name its address gives.
std::string chosen_name(PodcastState& state, std::string_view feed_url,
                        std::string_view episode_id) {
    return state.store->with_document([&](const PodcastDb& db) {
        auto st = podcast::episode_state(db.states, feed_url, episode_id);
        if (st.file)
            return *st.file;
        // A view into the document, valid only while its lock is held, so the name is built inside
        // this lambda. It stays empty for an unknown episode, and extension_of then gives "mp3".
        std::string_view address;
        for (const auto& show : db.shows) {
            if (show.feed_url != feed_url)
                continue;
            for (const auto& e : show.episodes)
                if (e.id == episode_id) {
                    address = e.audio_url;
                    break;
                }
            break;
        }
        return episode_file_name(episode_id, address);
    });
}

} // namespace

// remove_orphan_folders compares folder names with this same key. Change the two together, or the
// folders of subscribed shows are deleted as orphans.
fs::path show_dir(const fs::path& download_dir, std::string_view feed_url) {
    return download_dir / hash::fnv1a64_key(feed_url);
}

std::string episode_file_name(std::string_view episode_id, std::string_view address) {
    return hash::fnv1a64_key(episode_id) + "." + extension_of(address);
}

// The newline keeps pairs apart that would otherwise join to the same text, such as "ab" with "c"
// and "a" with "bc".
std::string downloads_key(std::string_view feed_url, std::string_view episode_id) {
    std::string key(feed_url);
    key.push_back('\n');
    key.append(episode_id);
    return key;
}

DownloadHandle register_download(PodcastState& state, std::string_view feed_url,
                                 std::string_view episode_id) {
    std::lock_guard lock(state.downloads_mutex);
    // A new entry holds a null handle until the lines below fill it, still under the lock, because
    // cancel_download and clear_downloads follow the handles without a check.
    auto [it, inserted] = state.downloads.try_emplace(downloads_key(feed_url, episode_id));
    if (!inserted)
        return nullptr;
    it->second = std::make_shared<podcast::RunningDownload>();
    it->second->feed_url = feed_url;
    it->second->episode_id = episode_id;
    return it->second;
}

bool cancel_download(PodcastState& state, std::string_view feed_url, std::string_view episode_id) {
    std::lock_guard lock(state.downloads_mutex);
    auto it = state.downloads.find(downloads_key(feed_url, episode_id));
    if (it == state.downloads.end())
        return false;
    it->second->cancel.store(true, std::memory_order_relaxed);
    return true;
}

// The cancel call has released downloads_mutex before chosen_name asks for the document lock,
// which keeps the lock order that PodcastState states.
bool delete_files(PodcastState& state, std::string_view feed_url, std::string_view episode_id,
                  bool dismiss) {
    (void)cancel_download(state, feed_url, episode_id);
    std::string name = chosen_name(state, feed_url, episode_id);
    if (state.download_dir) {
        fs::path file = show_dir(*state.download_dir, feed_url) / name;
        (void)::unlink(store::with_suffix(file, ".part").c_str());
        // A file that is already gone counts as deleted, and its state is cleared below. After any
        // other error the stored name stays, so a later cleanup finds the episode again.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            qlog::warn(podcast::kDownloadTarget, "delete {}: {}", podcast::path_text(file),
                       store::os_error_text(errno));
            return false;
        }
    }
    state.store->with_document([&](podcast::PodcastDb& db) {
        // Creates the state entry when the episode has none, so a dismissal is recorded even for
        // an episode without stored state.
        auto& st = db.states[std::string(feed_url)][std::string(episode_id)];
        st.file.reset();
        if (dismiss)
            st.dismissed = true;
    });
    state.store->mark_dirty();
    return true;
}

} // namespace podcast_dl

namespace podcast {

std::string path_text(const fs::path& path) {
    // Paths are raw bytes on this platform, while JSON text and log lines need valid UTF-8.
    return unicode::to_valid_utf8(path.native());
}

void emit_download(shell::App& app, std::string_view feed_url, std::string_view episode_id,
                   std::string_view state, std::uint64_t received, std::uint64_t total,
                   const std::optional<std::string>& local_path,
                   const std::optional<std::string>& error) {
    Ordered payload = Ordered::object();
    payload["feedUrl"] = feed_url;
    payload["episodeId"] = episode_id;
    payload["state"] = state;
    payload["received"] = received;
    payload["total"] = total;
    // An absent path or error leaves its key out of the payload instead of sending null.
    if (local_path)
        payload["localPath"] = *local_path;
    if (error)
        payload["error"] = *error;
    app.emit("podcast-download", payload);
}

} // namespace podcast
