#pragma once
// Podcast downloads: the running-downloads map, the download files, episode downloads with
// resume, automatic downloads and cleanup, and the background loop "quen-podcasts".
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.hpp"
#include "podcast/podcast.hpp"

namespace podcast {

// One show's episodes that a refresh found new.
struct NewEpisodes {
    std::string title;
    std::vector<FeedEpisode> episodes;
    bool notify = false;
};
struct Refreshed {
    Ordered items; // every show's ShowItem, after the merges
    std::vector<NewEpisodes> fresh;
};
// Fetches every show's feed at once and merges them all; `done` runs on the task runtime.
void refresh_all(const std::shared_ptr<PodcastState>& state, std::function<void(Refreshed)> done);
// Due downloads deleted (each told to the page), then automatic downloads started. Blocking.
void housekeeping(shell::App& app);

struct PodcastPatch {
    std::optional<double> speed;
    std::optional<bool> notify;
    std::optional<bool> skip_silence;
    std::optional<std::uint32_t> cleanup_days;
    std::optional<std::uint32_t> auto_download;
    static const json::Record<PodcastPatch>& json_record();
};
struct EpisodePatch {
    std::optional<bool> played;
    std::optional<double> position;
    static const json::Record<EpisodePatch>& json_record();
};
// The show's settings changed in range; "You're not subscribed to this podcast" for no show.
Result<Ordered> apply_patch(PodcastState& state, const std::string& feed_url,
                            const PodcastPatch& patch);
void mark_episode(PodcastState& state, const std::string& feed_url, const std::string& episode_id,
                  const EpisodePatch& patch);
void refresh_command(const std::shared_ptr<PodcastState>& state, shell::App& app,
                     Done<Ordered> done);

} // namespace podcast

namespace podcast_dl {

namespace fs = std::filesystem;
using podcast::DownloadHandle;
using podcast::PodcastState;

std::string downloads_key(std::string_view feed_url, std::string_view episode_id);
// Adds a handle for the episode; none when one is there already.
DownloadHandle register_download(PodcastState& state, std::string_view feed_url,
                                 std::string_view episode_id);
// Sets the episode's cancel flag; false when no download of it runs.
bool cancel_download(PodcastState& state, std::string_view feed_url, std::string_view episode_id);

fs::path show_dir(const fs::path& download_dir, std::string_view feed_url);
std::string episode_file_name(std::string_view episode_id, std::string_view address);

// Deletes the episode's file and partial file and clears its stored file; false only when the
// file is there and cannot be deleted.
bool delete_files(PodcastState& state, std::string_view feed_url, std::string_view episode_id,
                  bool dismiss);

// ---- Episode downloads ---------------------------------------------------------------

enum class Message {
    NoFolder,
    NotSubscribed,
    EpisodeNotFound,
    BadAddress,
    ServerError,
    NoConnection,
    WriteFailed,
    Interrupted,
    DeleteRefused,
    TooLarge,
    NoSpace,
};
std::string message(Message which);

struct Failure {
    std::string text;
    bool refused = false; // refused before anything was registered: no event was sent
};
using Outcome = std::expected<void, Failure>;

// Trimmed, begins with "http://" or "https://" in any letter case.
bool is_downloadable_url(std::string_view address);
// Logs "download {}: {}: {}" and gives the stage's message.
std::string io_failure(std::string_view address, std::string_view stage, std::string_view error);
// The download client: no total limit, 45 s without data ends a request, no gzip.
net::ClientConfig client_config();
std::shared_ptr<const net::Client> client();

// One episode into the show's folder, resumed from its partial file, on the calling thread.
// Every registered download ends with one "done", "cancelled" or "error".
Outcome download_episode(shell::App& app, const std::string& feed_url,
                         const std::string& episode_id);
// The same with the transfer on the state's download lanes: the checks and the registration
// here, so a queued download is listed and can be cancelled. The outcome when nothing was
// queued (`finished` is not called); none when `finished` will get it from a lane.
std::optional<Outcome> start_download(shell::App& app, const std::string& feed_url,
                                      const std::string& episode_id,
                                      std::function<void(const Outcome&)> finished);
// The page's download, queued: a failure is logged, a refusal also sent as "error".
void download_task(shell::App& app, const std::string& feed_url, const std::string& episode_id);
// One "progress" record per running download.
podcast::Ordered running_downloads(PodcastState& state);

// ---- Automatic downloads and cleanup -------------------------------------------------

using Pair = std::pair<std::string, std::string>; // feed address, episode id

// The episodes automatic download takes, show by show; the caller holds the document lock.
std::vector<Pair> auto_download_candidates(const podcast::PodcastDb& db, PodcastState& state);
// Downloads the candidates one after another on the download lanes; failures are logged.
void auto_save(shell::App& app, std::vector<Pair> candidates);
// The played downloads due for deletion; the caller holds the document lock.
std::vector<Pair> cleanup_candidates(const podcast::PodcastDb& db, std::int64_t now);
// Deletes every due download; gives those whose deletion succeeded.
std::vector<Pair> collect_cleanup(PodcastState& state, std::int64_t now);
// Clearing the podcast storage: every running download told to stop, every stored file
// forgotten, the download folder deleted.
void clear_downloads(PodcastState& state);
// The same for the app's podcast state; nothing without one.
void clear_downloads(shell::App& app);
// False after a podcasts.json that did not load: every folder would look orphaned and every
// state empty, so nothing is deleted without the user asking this run.
bool deletes_automatically(const PodcastState& state);

// ---- The background loop -------------------------------------------------------------

// Deletes the folders of the download folder that belong to no subscribed show.
void remove_orphan_folders(PodcastState& state);

struct Notice {
    std::string title, body;
};
// "New episode · {show}", and the episode's title or "{title} and {n} more".
Notice notice_of(const podcast::NewEpisodes& entry);
// One notification per show whose notify is on; the body's markup characters escaped.
void notify_new_episodes(shell::App& app, const std::vector<podcast::NewEpisodes>& fresh);

// The loop's waits; tests replace the sleep.
struct Timer {
    std::function<void(std::chrono::seconds)> sleep;
    void wait(std::chrono::seconds delay) const;
};

// Orphan folders and due downloads, unless podcasts.json did not load.
void startup_steps(shell::App& app);
// One pass: refresh, "podcasts-updated", notifications, housekeeping; false without shows.
bool run_pass(shell::App& app);
// The body of "quen-podcasts"; never returns.
[[noreturn]] void background_pass(shell::App& app, const Timer& timer);
// Starts "quen-podcasts", never joined; a thread that cannot start is left out.
void start_background_loop(shell::App& app);

} // namespace podcast_dl
