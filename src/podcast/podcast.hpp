#pragma once
// Podcasts: the podcasts.json document and its state, feed reading (RSS 2.0, RSS 1.0 and the
// partner's shows), the merge of a fetched feed into its show, the download files and their
// event, subscriptions, episode lists and podcast search.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/rt.hpp"
#include "net/download.hpp"
#include "net/http.hpp"
#include "podcast/feed_slots.hpp"
#include "radio/kbox.hpp"
#include "store/document.hpp"

namespace shell {
class App;
}

namespace podcast {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "podcast";
inline constexpr std::string_view kDownloadTarget = "podcast::download";
inline constexpr std::string_view kDocumentName = "podcasts.json";
inline constexpr std::string_view kDownloadFolder = "podcasts";
inline constexpr std::string_view kKboxPrefix = "kbox://podcast/";
inline constexpr std::string_view kItunesBase = "https://itunes.apple.com";
inline constexpr std::string_view kItunesVariable = "QUEN_ITUNES_SEARCH";
inline constexpr std::uint64_t kAnswerLimit = 4ull << 20;
inline constexpr std::size_t kMaxEpisodes = 300;
inline constexpr std::int64_t kFreshMs = 600'000;

template <class T> using Result = std::expected<T, std::string>;
template <class T> using Done = std::function<void(Result<T>)>;
using Ordered = nlohmann::ordered_json;

// ---- The document --------------------------------------------------------------------

struct FeedEpisode {
    std::string id;
    std::string title;
    std::string description;
    std::int64_t pub_date = 0; // Unix ms, 0 unknown
    double duration = 0;       // seconds, 0 unknown
    std::string audio_url;
    std::uint64_t length = 0; // the enclosure's stated bytes, 0 unknown
    bool operator==(const FeedEpisode&) const = default;
};

struct Show {
    std::string feed_url;
    std::string title;
    std::string author;
    std::optional<std::string> artwork;
    std::string description;
    double speed = 1.0;
    bool skip_silence = false;
    std::int64_t last_refreshed = 0;
    std::int64_t last_listed = 0;
    std::uint32_t auto_download = 0;
    std::uint32_t cleanup_days = 0;
    bool notify = false;
    std::vector<FeedEpisode> episodes;
    bool operator==(const Show&) const = default;
};

struct EpisodeState {
    bool played = false;
    double position = 0;
    std::int64_t played_at = 0;
    std::optional<std::string> file; // a name inside the show folder, never a path
    bool dismissed = false;
    bool operator==(const EpisodeState&) const = default;
};

using FeedStates = std::unordered_map<std::string, EpisodeState>;
using States = std::unordered_map<std::string, FeedStates>;

struct PodcastDb {
    std::vector<Show> shows;
    States states;
    bool operator==(const PodcastDb&) const = default;
};

// The whole text of podcasts.json, strictly; the error names the first fault and its place.
Result<PodcastDb> read_document(std::string_view text);
// podcasts.json's pretty text, written in one pass; invalid UTF-8 is replaced.
std::string document_text(const PodcastDb& db);
// The same document through the record tables (the reference form of the tests).
Ordered document_json(const PodcastDb& db);

using PodcastStore = store::DocumentStore<PodcastDb>;

// One running episode download, shared by the download and the running-downloads map.
struct RunningDownload {
    std::string feed_url;
    std::string episode_id;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> cancel{false};
};
using DownloadHandle = std::shared_ptr<RunningDownload>;

// Wall-clock Unix milliseconds; a clock before 1970 reads 0.
using WallClock = std::function<std::int64_t()>;
std::int64_t system_now_ms();

struct PodcastState {
    static constexpr std::string_view kStateName = "PodcastState";

    std::shared_ptr<PodcastStore> store;
    std::optional<fs::path> download_dir;
    store::LoadOutcome load_outcome = store::LoadOutcome::Missing;

    std::mutex downloads_mutex; // guards downloads; never taken before the document lock
    std::unordered_map<std::string, DownloadHandle> downloads;

    // Where feeds and directories are read from. The program fills kbox from its managed
    // KboxState; tests put their own client, iTunes base and clock in place.
    kbox::State kbox;
    std::shared_ptr<const net::Client> client;
    std::optional<std::string> itunes_base;
    WallClock now = system_now_ms;
    std::shared_ptr<FeedSlots> feed_slots = std::make_shared<FeedSlots>();

    // Episode transfers run here, a few at once, the rest queued in order; last, so it is
    // gone (its running transfers finished) before the rest of the state.
    // Free space an episode download leaves on the download folder's file system; tests
    // make a disk look full with it.
    std::uint64_t keep_free = net::kKeepFreeBytes;

    rt::Lanes transfers{3, "quen-downloads"};
};

// podcasts.json from the data directory into a state with its saver (debounce 1 s).
std::shared_ptr<PodcastState> load_state(const fs::path& data_dir);
// Loads the state and manages it; once, at setup.
void manage_state(shell::App& app, const fs::path& data_dir);

// The page's record of one show; the caller holds the document lock.
Ordered list_record(const Show& show, const States& states);
Ordered list_json(const PodcastDb& db);
// A name that stays inside the folder it is joined to: not empty, not "." or "..", no '/'
// and no NUL. A stored `file` that is not one is read as no file.
bool is_plain_file_name(std::string_view name);

EpisodeState episode_state(const States& states, std::string_view feed_url,
                           std::string_view episode_id);

// ---- Feeds ---------------------------------------------------------------------------

struct FetchedFeed {
    std::string title;
    std::string author;
    std::optional<std::string> artwork;
    std::string description;
    std::vector<FeedEpisode> episodes;
};

// `feed_url`, the feed's own address, is the base of the relative addresses inside it.
Result<FetchedFeed> parse_rss(std::string_view bytes, std::string_view feed_url = {});
// The reference resolved against the base address; an absolute reference, or any reference
// against a base without a scheme, comes back as written.
std::string resolve_address(std::string_view base, std::string_view reference);
std::int64_t parse_date(std::string_view text);
// RFC 3339 (a space allowed for the "T"); none when the text is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
double parse_duration(std::string_view text);
std::string html_to_text(std::string_view html);
void sort_episodes(std::vector<FeedEpisode>& episodes);

// One partner episode object; none when it is skipped.
std::optional<FeedEpisode> read_kbox_episode(const nlohmann::json& object);

struct FetchSources {
    kbox::State kbox;
    std::shared_ptr<const net::Client> client; // null: the shared client
    std::shared_ptr<FeedSlots> slots;
};
FetchSources sources_of(const PodcastState& state);

// The show of a feed address: the partner's for "kbox://podcast/", else an RSS document over
// HTTP parsed on the blocking pool. `done` runs on the task runtime.
void fetch_feed(const FetchSources& sources, std::string feed_url, Done<FetchedFeed> done);

// Merges a fetched feed into the first show of that address; gives the episodes the show did
// not hold. The caller holds the document lock.
std::vector<FeedEpisode> apply_feed(std::vector<Show>& shows, std::string_view feed_url,
                                    FetchedFeed&& feed, std::int64_t now);

// ---- Download files ------------------------------------------------------------------

void emit_download(shell::App& app, std::string_view feed_url, std::string_view episode_id,
                   std::string_view state, std::uint64_t received, std::uint64_t total,
                   const std::optional<std::string>& local_path = std::nullopt,
                   const std::optional<std::string>& error = std::nullopt);

// A path as text, U+FFFD where it is not UTF-8.
std::string path_text(const fs::path& path);

// ---- Commands ------------------------------------------------------------------------

void subscribe(const std::shared_ptr<PodcastState>& state, std::string feed_url,
               Done<Ordered> done);
void unsubscribe(PodcastState& state, const std::string& feed_url);
// opened: the user opened the list, which marks its episodes as seen.
void episodes(const std::shared_ptr<PodcastState>& state, std::string feed_url, bool opened,
              Done<Ordered> done);

struct SearchSources {
    kbox::State kbox;
    std::string itunes_base;
    std::shared_ptr<const net::Client> client;
};
void search(const SearchSources& sources, std::string term, Done<Ordered> done);

enum class Message { FeedUnreadable, BadAddress, EmptyAddress, BadKboxAnswer };
std::string message(Message which);

} // namespace podcast

namespace json {

template <> struct Codec<podcast::FeedEpisode> {
    static Status read(Source& src, podcast::FeedEpisode& out);
    static Ordered write(const podcast::FeedEpisode& value);
};
template <> struct Codec<podcast::Show> {
    static Status read(Source& src, podcast::Show& out);
    static Ordered write(const podcast::Show& value);
};
template <> struct Codec<podcast::EpisodeState> {
    static Status read(Source& src, podcast::EpisodeState& out);
    static Ordered write(const podcast::EpisodeState& value);
};
template <> struct Codec<podcast::PodcastDb> {
    static Status read(Source& src, podcast::PodcastDb& out);
    static Ordered write(const podcast::PodcastDb& value);
};

} // namespace json
