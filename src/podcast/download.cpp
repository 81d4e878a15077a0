// Episode downloads: the checks, the resumable transfer into "<file>.part" with progress and
// cancel, and the outcome recorded in the document and told to the page.
#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "net/download.hpp"
#include "podcast/podcast_dl.hpp"
#include "shell/app.hpp"
#include "store/store.hpp"

namespace podcast_dl {
namespace {

using podcast::kDownloadTarget;

// Carries one episode download from the request to the recorded file. prepare() checks the request
// and registers the download, or settles it at once; transfer() then fetches the file, takes it
// off the running list and records or reports the outcome. download_episode() runs both on the
// caller's thread, while start_download() queues the second part on the state's transfer lanes,
// with a Ticket carrying what it needs. Cancelling is a flag in the shared handle, which
// transfer() looks at before, during and after the fetch.
constexpr auto kMessages = std::to_array<i18n::LocalizedText>({
    i18n::msg::episodes::no_folder,
    i18n::msg::episodes::only_subscribed,
    i18n::msg::episodes::episode_not_found,
    i18n::msg::episodes::bad_address,
    i18n::msg::common::server_error,
    i18n::msg::episodes::no_connection,
    i18n::msg::episodes::write_failed,
    i18n::msg::episodes::interrupted,
    i18n::msg::episodes::delete_refused,
    i18n::msg::episodes::too_large,
    i18n::msg::episodes::no_space,
});

// With no stated length: real episodes are 10–300 MB, video podcasts reach a few GB.
constexpr std::uint64_t kMaxEpisodeBytes = 8ull << 30;
// A stated length may be stale or rounded (a re-encoded file, a longer ad): the file may
// grow to this many times it before the download stops.
constexpr std::uint64_t kStatedLengthSlack = 3;
// Smaller stated lengths are placeholders some feeds write ("0", "1", "100"), not sizes.
constexpr std::uint64_t kMinTrustedLength = 256ull << 10;

// The most an episode's file may hold.
std::uint64_t size_limit(std::uint64_t stated) {
    // A stated 200 KiB is below the threshold and gets the full 8 GiB.
    if (stated < kMinTrustedLength)
        return kMaxEpisodeBytes;
    // A stated 100 MiB allows 300 MiB; a stated 3 GiB would allow 9 GiB and is cut to 8 GiB.
    return std::min(kMaxEpisodeBytes, stated * kStatedLengthSlack);
}

// Follows symbolic links. Whatever exists and is not a directory counts, and a failing stat means
// no.
bool is_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Holds copies, so prepare() can go on using them after with_document has returned.
struct Episode {
    std::string audio_url;
    std::uint64_t length = 0;
    std::optional<std::string> file;
};

std::expected<Episode, Failure> find_episode(PodcastState& state, std::string_view feed_url,
                                             std::string_view episode_id) {
    return state.store->with_document(
        [&](const podcast::PodcastDb& db) -> std::expected<Episode, Failure> {
            for (const auto& show : db.shows) {
                if (show.feed_url != feed_url)
                    continue;
                for (const auto& e : show.episodes)
                    if (e.id == episode_id)
                        return Episode{
                            e.audio_url, e.length,
                            podcast::episode_state(db.states, feed_url, episode_id).file};
                // The first show with this address decides; later ones are not searched. The true
                // marks a refusal, for which no event has been sent yet.
                return std::unexpected(Failure{message(Message::EpisodeNotFound), true});
            }
            return std::unexpected(Failure{message(Message::NotSubscribed), true});
        });
}

std::string failure_message(const std::string& url, const net::DownloadFailure& f) {
    switch (f.kind) {
    case net::DownloadFailure::Save:
        if (f.error == ENOSPC) {
            qlog::warn(kDownloadTarget, "download {}: {}: {}", url, f.stage, f.detail);
            return message(Message::NoSpace);
        }
        return io_failure(url, "write", f.detail);
    case net::DownloadFailure::Network:
        // A stop at the size limit arrives as a Network failure and is told apart by its stage, or
        // the user would be told about a lost connection.
        if (f.stage == "size") {
            qlog::warn(kDownloadTarget, "download {}: {}", url, f.detail);
            return message(Message::TooLarge);
        }
        // An empty stage is named "request" for the log, and io_failure() answers it with
        // NoConnection.
        return io_failure(url, f.stage.empty() ? "request" : f.stage, f.detail);
    case net::DownloadFailure::Status:
        qlog::warn(kDownloadTarget, "download {}: HTTP {}", url, f.status);
        return fmt::format("{} ({})", message(Message::ServerError), f.status);
    case net::DownloadFailure::Interrupted:
        return message(Message::Interrupted);
    case net::DownloadFailure::Cancelled:
        // transfer() deals with a cancel before it asks for a text, so the empty result below is
        // not shown.
        break;
    }
    return {};
}

void forget(PodcastState& state, std::string_view feed_url, std::string_view episode_id) {
    std::lock_guard lock(state.downloads_mutex);
    state.downloads.erase(downloads_key(feed_url, episode_id));
}

// Records the finished file; false when the show is gone (unsubscribed meanwhile).
bool record_file(PodcastState& state, const std::string& feed_url, const std::string& episode_id,
                 const std::string& name) {
    bool found = state.store->with_document([&](podcast::PodcastDb& db) {
        // Looking for the show and writing the state share one with_document call; in two calls,
        // an unsubscribe between them could leave a file recorded for a show that is gone.
        bool subscribed =
            std::any_of(db.shows.begin(), db.shows.end(),
                        [&](const podcast::Show& s) { return s.feed_url == feed_url; });
        if (subscribed) {
            auto& st = db.states[feed_url][episode_id];
            st.file = name;
            st.dismissed = false;
        }
        return subscribed;
    });
    state.store->mark_dirty();
    return found;
}

// A registered download whose transfer is still to run.
struct Ticket {
    // Shared ownership keeps the state, with its lanes and download list, alive while the ticket
    // waits in the queue.
    std::shared_ptr<PodcastState> state;
    DownloadHandle handle;
    std::string audio_url;
    std::uint64_t length = 0;
    fs::path folder;
};

// A ticket when a transfer is to follow, else the outcome already reached.
using Prepared = std::expected<Ticket, Outcome>;

// The error side of Prepared holds an Outcome, which may itself be a success. settled({}) thus
// means that nothing is left to do, and only an inner unexpected is a failure.
Prepared settled(Outcome outcome) {
    return std::unexpected(std::move(outcome));
}
Prepared refused(Message which) {
    return settled(std::unexpected(Failure{message(which), true}));
}

// The checks and the registration.
Prepared prepare(shell::App& app, const std::string& feed_url, const std::string& episode_id) {
    auto state = app.state<PodcastState>();
    if (!state || !state->download_dir)
        return refused(Message::NoFolder);
    auto episode = find_episode(*state, feed_url, episode_id);
    if (!episode)
        return settled(std::unexpected(episode.error()));
    if (!is_downloadable_url(episode->audio_url))
        return refused(Message::BadAddress);
    fs::path folder = show_dir(*state->download_dir, feed_url);
    // A recorded name is not enough: if the file has vanished from the folder, the episode is
    // fetched again. If it is there, the page gets "done" with its path and no transfer starts.
    if (episode->file && is_file(folder / *episode->file)) {
        podcast::emit_download(app, feed_url, episode_id, "done", 0, 0,
                               podcast::path_text(folder / *episode->file));
        return settled({});
    }
    // Registration comes last, so no earlier return leaves an entry behind that only transfer()
    // would remove. An empty handle starts no transfer and counts as success.
    auto handle = register_download(*state, feed_url, episode_id);
    if (!handle)
        return settled({});
    return Ticket{std::move(state), std::move(handle), std::move(episode->audio_url),
                  episode->length, std::move(folder)};
}

// Steps after the checks: the transfer and its outcome. A download cancelled while it waited
// for its turn ends here without a request.
Outcome transfer(shell::App& app, const Ticket& ticket) {
    PodcastState& state = *ticket.state;
    const DownloadHandle& handle = ticket.handle;
    const std::string& audio_url = ticket.audio_url;
    const fs::path& folder = ticket.folder;
    const std::string& feed_url = handle->feed_url;
    const std::string& episode_id = handle->episode_id;
    std::string name = episode_file_name(episode_id, audio_url);
    fs::path file = folder / name;
    std::optional<net::DownloadFailure> failed;
    std::uint64_t size = 0;
    // Relaxed order is enough, as the flag stands alone and announces no other data that must be
    // seen with it.
    if (handle->cancel.load(std::memory_order_relaxed)) {
        failed = net::DownloadFailure{net::DownloadFailure::Cancelled, 0, "cancelled", {}};
    } else if (auto made = store::create_private_dirs(folder); !made) {
        failed = net::DownloadFailure{net::DownloadFailure::Save, 0, made.error(), "write"};
    } else {
        net::DownloadOptions options;
        options.report_end = false;
        options.max_size = size_limit(ticket.length);
        options.keep_free = state.keep_free;
        options.progress = [&](const net::DownloadProgress& p) {
            handle->total.store(p.total, std::memory_order_relaxed);
            podcast::emit_download(app, feed_url, episode_id, "progress", p.received, p.total);
        };
        options.piece_written = [&](const net::DownloadProgress& p) {
            // received is taken from written pieces and total from progress reports;
            // running_downloads() reads both under a mutex not held here, hence the atomics.
            handle->received.store(p.received, std::memory_order_relaxed);
        };
        options.cancelled = [&] { return handle->cancel.load(std::memory_order_relaxed); };
        auto done = net::download_resumable(*client(), audio_url, file, options);
        if (done)
            size = done->size;
        else
            failed = done.error();
    }
    // Runs on success, failure and cancel alike, before the end event, so a page that asks for the
    // running downloads on hearing that event no longer finds this entry.
    forget(state, feed_url, episode_id);
    // A failure after a cancel (the folder removed by clearing the storage) is that cancel.
    if (failed && (failed->kind == net::DownloadFailure::Cancelled ||
                   handle->cancel.load(std::memory_order_relaxed))) {
        (void)::unlink(store::with_suffix(file, ".part").c_str());
        podcast::emit_download(app, feed_url, episode_id, "cancelled", 0, 0);
        return {};
    }
    // Here the .part file is left in place for a later attempt to resume from; the cancel branch
    // above deletes it.
    if (failed) {
        auto text = failure_message(audio_url, *failed);
        podcast::emit_download(app, feed_url, episode_id, "error",
                               handle->received.load(std::memory_order_relaxed), 0, std::nullopt,
                               text);
        // The false says that the error event has already gone out, so download_task() only logs
        // the failure. text is moved last because the event needed it.
        return std::unexpected(Failure{std::move(text), false});
    }
    // Cancelled after the last piece (storage cleared, show unsubscribed): the file must not
    // be recorded as there.
    if (handle->cancel.load(std::memory_order_relaxed) ||
        !record_file(state, feed_url, episode_id, name)) {
        (void)::unlink(file.c_str());
        podcast::emit_download(app, feed_url, episode_id, "cancelled", 0, 0);
        return {};
    }
    podcast::emit_download(app, feed_url, episode_id, "done", size, size, podcast::path_text(file));
    return {};
}

} // namespace

// The enum value is the index, so kMessages must keep the order of Message; swapped entries would
// show a wrong text without a compile error.
std::string message(Message which) {
    return i18n::localize(kMessages[static_cast<std::size_t>(which)]);
}

bool is_downloadable_url(std::string_view address) {
    return uri::is_http_address(text::trim(address));
}

// Logs the detail and returns only a general text: WriteFailed for the stage "write", NoConnection
// for every other stage.
std::string io_failure(std::string_view address, std::string_view stage, std::string_view error) {
    qlog::warn(kDownloadTarget, "download {}: {}: {}", address, stage, error);
    return message(stage == "write" ? Message::WriteFailed : Message::NoConnection);
}

net::ClientConfig client_config() {
    net::ClientConfig config;
    config.connect_timeout = std::chrono::seconds(10);
    config.total_timeout = std::chrono::milliseconds(0);
    config.read_timeout = std::chrono::seconds(45);
    // Without compression the byte counts, and the point to resume from, refer to the bytes of the
    // file itself.
    config.gzip = false;
    return config;
}

std::shared_ptr<const net::Client> client() {
    static std::mutex mutex; // guards built
    static std::shared_ptr<const net::Client> built;
    std::lock_guard lock(mutex);
    // Built on first use and then shared. A failed build throws with built still empty, so the
    // next call tries again.
    if (!built) {
        auto made = net::Client::build(client_config());
        if (!made)
            throw std::runtime_error("download client: " + made.error());
        built = std::move(*made);
    }
    return built;
}

Outcome download_episode(shell::App& app, const std::string& feed_url,
                         const std::string& episode_id) {
    auto ticket = prepare(app, feed_url, episode_id);
    if (!ticket)
        return ticket.error();
    return transfer(app, *ticket);
}

// A returned Outcome means the request was settled here and finished is not called. nullopt means
// the transfer is queued and finished gets its outcome later, from a lane. A caller has to handle
// both, as download_task() does.
std::optional<Outcome> start_download(shell::App& app, const std::string& feed_url,
                                      const std::string& episode_id,
                                      std::function<void(const Outcome&)> finished) {
    auto ticket = prepare(app, feed_url, episode_id);
    if (!ticket)
        return ticket.error();
    // Taken before the ticket moves into the task, after which ticket->state is null.
    auto& lanes = ticket->state->transfers;
    lanes.post([&app, ticket = std::move(*ticket), finished = std::move(finished)] {
        finished(transfer(app, ticket));
    });
    return std::nullopt;
}

void download_task(shell::App& app, const std::string& feed_url, const std::string& episode_id) {
    // Holds copies of the ids, because a queued transfer calls it after this function has
    // returned.
    auto report = [&app, feed_url, episode_id](const Outcome& outcome) {
        if (outcome)
            return;
        qlog::warn(kDownloadTarget, "download {} {}: {}", feed_url, episode_id,
                   outcome.error().text);
        // The page waits for an event of every download it started.
        if (outcome.error().refused)
            podcast::emit_download(app, feed_url, episode_id, "error", 0, 0, std::nullopt,
                                   outcome.error().text);
    };
    if (auto now = start_download(app, feed_url, episode_id, report))
        report(*now);
}

podcast::Ordered running_downloads(PodcastState& state) {
    podcast::Ordered out = podcast::Ordered::array();
    // Held for the whole loop so that forget() cannot erase an entry under the iterator. The
    // counters keep moving meanwhile, so received and total may stem from different moments.
    std::lock_guard lock(state.downloads_mutex);
    for (const auto& [key, handle] : state.downloads)
        out.push_back({{"feedUrl", handle->feed_url},
                       {"episodeId", handle->episode_id},
                       {"state", "progress"},
                       {"received", handle->received.load(std::memory_order_relaxed)},
                       {"total", handle->total.load(std::memory_order_relaxed)}});
    return out;
}

} // namespace podcast_dl
